#include "tessel/zlibUtil/zlibUtil.h"

#include <zlib.h>

#include <gtest/gtest.h>

namespace {

std::string Compress(const std::string& s) {
    uLongf n = compressBound(s.size());
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), s.size());
    out.resize(n);
    return out;
}

TEST(Decompress, RoundTripAndErrors) {
    std::string big(100000, 'x');
    for (size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 26);
    std::string out;
    ASSERT_EQ(zlibUtil::Decompress(Compress(big), out).Text(), "");
    EXPECT_EQ(out, big);
    ASSERT_EQ(zlibUtil::Decompress(Compress(""), out).Text(), "");
    EXPECT_EQ(out, "");

    std::string z = Compress("[1,2,3]");
    std::string badSum = z;
    badSum.back() ^= 1;
    struct Case { std::string in; const char* want; };
    const Case cases[] = {
        {"not zlib", "zlib: invalid header"},
        {badSum, "zlib: invalid checksum"},
        {z.substr(0, z.size() - 3), "unexpected EOF"},
        {"", "unexpected EOF"},
        {std::string("\x78\x20\x00\x00\x00\x01", 6), "zlib: invalid dictionary"},  // asks for a preset dictionary
    };
    for (const auto& c : cases) {
        out = "junk";
        EXPECT_EQ(zlibUtil::Decompress(c.in, out).Text(), c.want);
        EXPECT_TRUE(out.empty());
    }
}

}  // namespace
