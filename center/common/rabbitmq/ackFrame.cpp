/*
 * Encodes AMQP method frames onto the end of a caller's string: each public function fills
 * rabbitmq-c's argument struct, and a shared helper encodes it and adds the frame header and end
 * byte.
 */
#include "center/common/rabbitmq/ackFrame.h"

#include <amqp.h>
#include <amqp_framing.h>

namespace rabbitmq {
namespace {

// Highest byte first, as AMQP wants: 258 in 2 bytes gives 01 02.
void PutBE(std::string& s, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void AppendMethodFrame(std::string& out, uint16_t channel, amqp_method_number_t id, void* method) {
    // Room for either argument list: 9 bytes for an ack, 7 for a qos.
    char args[16];
    int n = amqp_encode_method(id, method, amqp_bytes_t{sizeof args, args});
    out.push_back(static_cast<char>(AMQP_FRAME_METHOD));
    PutBE(out, channel, 2);
    // The payload: the method's number (class and method), then its arguments.
    PutBE(out, static_cast<uint64_t>(n) + 4, 4);
    PutBE(out, id, 4);
    out.append(args, static_cast<size_t>(n));
    out.push_back(static_cast<char>(AMQP_FRAME_END));
}

}  // namespace

void AppendAckFrame(std::string& out, uint16_t channel, uint64_t deliveryTag) {
    amqp_basic_ack_t ack{};
    ack.delivery_tag = deliveryTag;
    ack.multiple = 0;
    AppendMethodFrame(out, channel, AMQP_BASIC_ACK_METHOD, &ack);
}

void AppendQosFrame(std::string& out, uint16_t channel, uint16_t prefetch) {
    amqp_basic_qos_t qos{};
    qos.prefetch_count = prefetch;
    AppendMethodFrame(out, channel, AMQP_BASIC_QOS_METHOD, &qos);
}

}  // namespace rabbitmq
