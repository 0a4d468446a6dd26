// The wire form of basic.ack (and basic.qos), so that a run of acknowledgements can leave in one write.
#pragma once

#include <cstdint>
#include <string>

namespace rabbitmq {

/// Appends the frame acknowledging one delivery (multiple off) on the channel.
void AppendAckFrame(std::string& out, uint16_t channel, uint64_t deliveryTag);
/// Appends a basic.qos frame (per consumer, the given prefetch) on the channel.
void AppendQosFrame(std::string& out, uint16_t channel, uint16_t prefetch);

}  // namespace rabbitmq
