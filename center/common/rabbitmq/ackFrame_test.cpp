/*
 * Compares appended ack and qos frames with their wire bytes written out by hand.
 */
#include "center/common/rabbitmq/ackFrame.h"

#include <gtest/gtest.h>

namespace rabbitmq {
namespace {

TEST(AckFrame, IsBasicAckOfOneDeliveryOnTheChannel) {
    // The length is given since a zero byte would otherwise end the literal: 7 of header, 13 of
    // payload, 1 end byte.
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
    // The second frame starts at 21, so its tag starts at 21 + 7 + 4 = 32.
    EXPECT_EQ(out.substr(32, 10), std::string("\x00\x00\x00\x00\x00\x00\x00\x09\x00\xce", 10));
}

TEST(AckFrame, QosIsPerConsumerPrefetchOnTheChannel) {
    const std::string qos("\x01\x00\x01\x00\x00\x00\x0b"  // method frame, channel 1, 11 bytes
                          "\x00\x3c\x00\x0a"              // basic.qos
                          "\x00\x00\x00\x00\x01\x00\x00"  // prefetch size 0, count 256, global off
                          "\xce",
                          19);
    std::string out;
    // 256 is 01 00 on the wire, so swapped bytes would show.
    AppendQosFrame(out, 1, 256);
    EXPECT_EQ(out, qos);
}

}  // namespace
}  // namespace rabbitmq
