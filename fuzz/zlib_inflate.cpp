// zlib-compressed request bodies.
#include <zlib.h>

#include <string>

#include "fuzz/fuzz.h"
#include "tessel/zlibUtil/zlibUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string out;
    if (zlibUtil::Decompress(fuzz::Text(data, size), out)) {
        // Also guards callers that read the output after an error.
        fuzz::Check(out.empty(), "a failed inflation leaves no bytes");
        return 0;
    }
    // What inflated compresses and inflates back to the same bytes.
    uLongf packedSize = compressBound(uLong(out.size()));
    // compressBound gives the worst-case size, so compress cannot run out of room.
    std::string packed(packedSize, '\0');
    fuzz::Check(compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                         reinterpret_cast<const Bytef*>(out.data()), uLong(out.size())) == Z_OK,
                "zlib compresses");
    // compress has stored the real length in packedSize; without the cut, zero padding would
    // follow the stream.
    packed.resize(packedSize);
    std::string back;
    fuzz::Check(!zlibUtil::Decompress(packed, back) && back == out, "inflation round trip");
    return 0;
}
