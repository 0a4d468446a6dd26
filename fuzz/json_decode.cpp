// Request bodies: the JSON array decoder, and the encoder on what it decoded.
#include "fuzz/fuzz.h"
#include "tessel/jsonUtil/jsonUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    anyUtil::List values;
    if (jsonUtil::DecodeArray(fuzz::Text(data, size), values)) return 0;
    // What was decoded writes out, reads back and writes out the same again.
    std::string once;
    fuzz::Check(!jsonUtil::Append(once, anyUtil::Any(values)), "a decoded body encodes");
    anyUtil::List again;
    fuzz::Check(!jsonUtil::DecodeArray(once, again), "an encoded body decodes");
    std::string twice;
    jsonUtil::Append(twice, anyUtil::Any(again));
    fuzz::Check(once == twice, "encoding is stable across a round trip");
    return 0;
}
