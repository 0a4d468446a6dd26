// One AMQP connection with its one channel, on rabbitmq-c. Not thread-safe: only the
// task that owns it may call it. Errors come back as text; nullopt means success.
#pragma once

#include <amqp.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "center/common/rabbitmq/uri.h"

namespace rabbitmq {

using Err = std::optional<std::string>;

class Session {
public:
    Session() = default;
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// TCP (or for amqps TLS, see OpenSocket) connect and login: heartbeat 10 s, channel limit
    /// and frame size negotiated.
    Err Connect(const Endpoint& ep, const std::string& caFile);
    Err OpenChannel();
    Err Qos(uint16_t prefetch);
    /// A durable queue; quorum: with the argument x-queue-type: quorum (replicated).
    Err DeclareQueue(const std::string& name, bool quorum);
    /// An exclusive queue of this connection, which the broker deletes once the connection ends:
    /// a lock that no other connection can take meanwhile (405 RESOURCE_LOCKED).
    Err DeclareLock(const std::string& name);
    Err ConfirmSelect();
    /// Registers a consumer under the given tag; exclusive: no other consumer may take from the
    /// queue while it lives, and none may be there already.
    Err Consume(const std::string& queue, const std::string& tag, bool exclusive);
    /// Asks the broker to send this consumer nothing more (no-wait: no reply is read; deliveries
    /// already on their way still come).
    Err Cancel(const std::string& tag);
    /// Closes the channel (the broker takes back what is unacknowledged) and the connection,
    /// each with its handshake.
    void Close();
    /// Acknowledges each delivery alone (multiple off); the frames leave in one write.
    Err Ack(const std::vector<uint64_t>& deliveryTags);

    /// Socket to wait on, -1 when closed.
    int Fd() const;
    /// Whether frames are already read and waiting in the library's buffers.
    bool Buffered() const;

    /// Reads what has arrived without waiting (answering heartbeats on the way) and
    /// passes each delivery on, at most maxDeliveries. readSocket: the socket is read once
    /// (it was found readable, or heartbeats are due a look); otherwise only what the library
    /// holds already is handled. An error means the session is lost.
    using OnDelivery = std::function<void(const std::string& consumerTag, uint64_t deliveryTag, bool redelivered, std::string body)>;
    Err Pump(const OnDelivery& onDelivery, int maxDeliveries, bool readSocket);

    bool ChannelOpen() const { return channelOpen_; }
    /// The reply code of the broker's last channel or connection close (403, 406…); 0 if none.
    int CloseCode() const { return closeCode_; }

private:
    Err Reply(amqp_rpc_reply_t r, const char* what);
    // The broker closing the channel or the connection: answers it, and returns its reason.
    Err ServerClose(const amqp_method_t& method);
    Err ChannelUsable() const;
    Err ReadBody(amqp_channel_t channel, std::string& body);
    void Destroy();

    amqp_connection_state_t conn_ = nullptr;
    bool connected_ = false;
    bool channelOpen_ = false;
    bool tls_ = false;  // frames go through the library (the socket carries TLS records)
    int closeCode_ = 0;
    std::string channelError_;
};

}  // namespace rabbitmq
