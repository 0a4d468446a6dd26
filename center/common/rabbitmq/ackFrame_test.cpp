#include "center/common/rabbitmq/ackFrame.h"

#include <gtest/gtest.h>

namespace rabbitmq {
namespace {

TEST(AckFrame, IsBasicAckOfOneDeliveryOnTheChannel) {
    const std::string one("\x01\x00\x01\x00\x00\x00\x0d"          // method frame, channel 1, 13 bytes
                          "\x00\x3c\x00\x50"                      // basic.ack
                          "\x01\x02\x03\x04\x05\x06\x07\x08\x00"  // delivery tag, multiple off
                          "\xce",
                          21);
    std::string out;
    AppendAckFrame(out, 1, 0x0102030405060708ULL);
    EXPECT_EQ(out, one);
    AppendAckFrame(out, 2, 9);
    ASSERT_EQ(out.size(), 42u);
    EXPECT_EQ(out.substr(21, 3), std::string("\x01\x00\x02", 3));
    EXPECT_EQ(out.substr(32, 10), std::string("\x00\x00\x00\x00\x00\x00\x00\x09\x00\xce", 10));
}

}  // namespace
}  // namespace rabbitmq
