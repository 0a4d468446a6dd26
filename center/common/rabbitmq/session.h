// One AMQP connection with its one channel, on rabbitmq-c. Not thread-safe: only the
// task that owns it may call it. A failure comes back as an error: refused when the broker
// said no (it closed the channel or the connection; CloseCode tells its reply code), unreachable
// when the connection is lost or could not be made.
#pragma once

#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "center/common/rabbitmq/rabbitmq.h"
#include "center/common/rabbitmq/uri.h"
#include "tessel/errorUtil/error.h"

namespace rabbitmq {

/// How long a session waits, and how often the two ends say they are alive. The defaults are
/// those of the consumers' connection.
struct Timing {
    std::chrono::seconds connect{10};    // the TCP (and TLS) connection
    std::chrono::seconds handshake{10};  // the AMQP handshake and login
    std::chrono::seconds rpc{30};        // the broker's reply to each request
    int heartbeatSeconds = 10;           // 0: no heartbeats
};

class Session {
public:
    using Error = errorUtil::Error;

    explicit Session(Timing timing = {}) : timing_(timing) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// Open and Login: TCP (or for amqps TLS, see OpenSocket) connect and login, channel limit
    /// and frame size negotiated.
    Error Connect(const Endpoint& ep, const std::string& caFile);
    /// Connect's first step, the socket; its error is OpenSocket's.
    Error Open(const Endpoint& ep, const std::string& caFile);
    /// Connect's second step, on the socket Open made: the AMQP handshake and login.
    Error Login(const Endpoint& ep);
    Error OpenChannel();
    Error Qos(uint16_t prefetch);
    /// A durable queue; quorum and stream: with the argument x-queue-type (replicated); a stream
    /// also with x-max-age: maxAge.
    Error DeclareQueue(const std::string& name, bool quorum);
    Error DeclareQueue(const std::string& name, QueueType type, const std::string& maxAge);
    /// An exclusive queue of this connection, which the broker deletes once the connection ends:
    /// a lock that no other connection can take meanwhile (405 RESOURCE_LOCKED).
    Error DeclareLock(const std::string& name);
    /// The messages ready in a queue, by a passive declaration: nothing is made. A queue that
    /// does not exist is refused (404 NOT_FOUND) and closes the channel; OpenChannel opens it again.
    errorUtil::Result<uint32_t> ReadyCount(const std::string& name);
    Error ConfirmSelect();
    /// Publishes body to the queue through the default exchange, persistent and mandatory, and
    /// waits for the broker's confirm (ConfirmSelect first). Refused when the broker nacks it or
    /// returns it (no such queue).
    Error PublishConfirmed(const std::string& queue, const std::string& body);
    /// Registers a consumer under the given tag; exclusive: no other consumer may take from the
    /// queue while it lives, and none may be there already.
    Error Consume(const std::string& queue, const std::string& tag, bool exclusive);
    /// On a stream: starting at offset (x-stream-offset; -1: the stream's first message).
    Error ConsumeStream(const std::string& queue, const std::string& tag, bool exclusive, int64_t offset);
    /// Asks the broker to send this consumer nothing more (no-wait: no reply is read; deliveries
    /// already on their way still come).
    Error Cancel(const std::string& tag);
    /// Closes the channel (the broker takes back what is unacknowledged) and the connection,
    /// each with its handshake.
    void Close();
    /// Acknowledges each delivery alone (multiple off); the frames leave in one write.
    /// syncPrefetch > 0: a basic.qos with that prefetch (the channel's own: it changes nothing)
    /// follows them. The channel answers it only after it handled every frame before it, so its
    /// answer, counted by Pump (SyncsAnswered), proves that the broker took those acks.
    Error Ack(const std::vector<uint64_t>& deliveryTags, uint16_t syncPrefetch = 0);

    /// The sync answers (basic.qos-ok) Pump has read since the connection was made.
    uint64_t SyncsAnswered() const { return syncsAnswered_; }

    /// Socket to wait on, -1 when closed.
    int Fd() const;
    /// Whether frames are already read and waiting in the library's buffers.
    bool Buffered() const;

    /// Reads what has arrived without waiting (answering heartbeats on the way) and
    /// passes each delivery on, at most maxDeliveries. readSocket: the socket is read once
    /// (it was found readable, or heartbeats are due a look); otherwise only what the library
    /// holds already is handled. An error means the session is lost.
    /// offset: a stream's message's x-stream-offset header, -1 without one.
    using OnDelivery = std::function<void(const std::string& consumerTag, uint64_t deliveryTag, bool redelivered,
                                          std::string body, int64_t offset)>;
    Error Pump(const OnDelivery& onDelivery, int maxDeliveries, bool readSocket);

    /// Logged in, and the connection not lost or closed since.
    bool Connected() const { return conn_ && connected_; }
    bool ChannelOpen() const { return channelOpen_; }
    /// The reply code of the broker's last channel or connection close (403, 406…); 0 if none.
    int CloseCode() const { return closeCode_; }

private:
    Error Reply(amqp_rpc_reply_t r, const char* what);
    // The broker closing the channel or the connection: answers it, and returns its reason.
    Error ServerClose(const amqp_method_t& method);
    Error ChannelUsable() const;
    Error ReadBody(amqp_channel_t channel, std::string& body, int64_t& offset);
    void Destroy();

    const Timing timing_;
    amqp_connection_state_t conn_ = nullptr;
    bool connected_ = false;
    bool channelOpen_ = false;
    bool tls_ = false;  // frames go through the library (the socket carries TLS records)
    int closeCode_ = 0;
    uint64_t syncsAnswered_ = 0;
};

}  // namespace rabbitmq
