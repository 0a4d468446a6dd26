#include "center/common/rabbitmq/session.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "center/common/rabbitmq/ackFrame.h"
#include "center/common/rabbitmq/socket.h"
#include "tessel/fmtUtil/fmtUtil.h"

namespace rabbitmq {
namespace {

constexpr amqp_channel_t kChannel = 1;
constexpr int kFrameMax = 131072;  // the broker's default; the smaller of both wins
// A broker that takes no bytes for this long has stopped reading.
constexpr int kWriteTimeoutMs = 30000;

std::string Bytes(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// The same wording an AMQP error carries in most clients.
std::string ServerError(uint16_t code, amqp_bytes_t text) {
    return fmtUtil::Format("Exception (%d) Reason: \"%s\"", code, Bytes(text));
}

const char* const kNotOpen = "Exception (504) Reason: \"channel/connection is not open\"";

// A failure of the library (a time-out, a socket error): the connection is unusable.
Session::Error LibraryError(int status) { return Session::Error::Unreachable(amqp_error_string2(status)); }

}  // namespace

Session::~Session() { Destroy(); }

void Session::Destroy() {
    if (conn_) amqp_destroy_connection(conn_);  // also closes the socket
    conn_ = nullptr;
    connected_ = false;
    channelOpen_ = false;
    closeCode_ = 0;
    syncsAnswered_ = 0;
}

Session::Error Session::Connect(const Endpoint& ep, const std::string& caFile) {
    if (Error err = Open(ep, caFile)) return err;
    return Login(ep);
}

Session::Error Session::Open(const Endpoint& ep, const std::string& caFile) {
    Destroy();
    conn_ = amqp_new_connection();
    if (!conn_) return Error::Unreachable("out of memory");
    tls_ = ep.tls;
    return OpenSocket(conn_, ep, caFile, timing_.connect);
}

Session::Error Session::Login(const Endpoint& ep) {
    if (!conn_ || connected_) throw std::logic_error("rabbitmq::Session::Login without Open");
    // A broker that accepts but never answers must not hold this task forever.
    timeval rpcTimeout{static_cast<time_t>(timing_.rpc.count()), 0};
    timeval handshakeTimeout{static_cast<time_t>(timing_.handshake.count()), 0};
    amqp_set_handshake_timeout(conn_, &handshakeTimeout);
    amqp_set_rpc_timeout(conn_, &rpcTimeout);
    // rabbitmq-c always sends the locale en_US.
    // Without this capability the broker drops a consumer silently when its queue is
    // deleted; with it, it says so (basic.cancel) and the queue is declared and consumed again.
    amqp_table_entry_t capability{amqp_cstring_bytes("consumer_cancel_notify"), {}};
    capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capability.value.value.boolean = 1;
    amqp_table_entry_t property{amqp_cstring_bytes("capabilities"), {}};
    property.value.kind = AMQP_FIELD_KIND_TABLE;
    property.value.value.table = amqp_table_t{1, &capability};
    const amqp_table_t properties{1, &property};
    amqp_rpc_reply_t r =
        amqp_login_with_properties(conn_, ep.vhost.c_str(), 0, kFrameMax, timing_.heartbeatSeconds, &properties,
                                   AMQP_SASL_METHOD_PLAIN, ep.user.c_str(), ep.password.c_str());
    connected_ = true;
    if (Error err = Reply(r, "login")) {
        connected_ = false;
        return err;
    }
    return {};
}

Session::Error Session::Reply(amqp_rpc_reply_t r, const char* what) {
    switch (r.reply_type) {
        case AMQP_RESPONSE_NORMAL:
            return {};
        case AMQP_RESPONSE_NONE:
            connected_ = channelOpen_ = false;
            return Error::Unreachable(fmtUtil::Format("%s: missing reply", what));
        case AMQP_RESPONSE_LIBRARY_EXCEPTION:
            // Time-outs and socket errors leave the connection unusable.
            connected_ = channelOpen_ = false;
            return LibraryError(r.library_error);
        case AMQP_RESPONSE_SERVER_EXCEPTION:
            if (Error err = ServerClose(r.reply)) return err;
            return Error::Refused(
                    fmtUtil::Format("%s: unexpected server method %d", what, static_cast<int64_t>(r.reply.id)));
    }
    return Error::Unreachable(fmtUtil::Format("%s: unknown reply", what));
}

// The reply code stays out of the error (CloseCode has it): the error's text is the broker's
// own wording, as every log line shows it.
Session::Error Session::ServerClose(const amqp_method_t& method) {
    if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(method.decoded);
        closeCode_ = m->reply_code;
        std::string msg = ServerError(m->reply_code, m->reply_text);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        connected_ = channelOpen_ = false;
        return Error::Refused(std::move(msg));
    }
    if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(method.decoded);
        closeCode_ = m->reply_code;
        std::string msg = ServerError(m->reply_code, m->reply_text);
        amqp_channel_close_ok_t ok{};
        amqp_send_method(conn_, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        channelOpen_ = false;
        return Error::Refused(std::move(msg));
    }
    return {};
}

Session::Error Session::ChannelUsable() const {
    if (!conn_ || !connected_ || !channelOpen_) return Error::Unreachable(kNotOpen);
    return {};
}

Session::Error Session::OpenChannel() {
    if (!conn_ || !connected_) return Error::Unreachable(kNotOpen);
    amqp_channel_open(conn_, kChannel);
    channelOpen_ = true;
    if (Error err = Reply(amqp_get_rpc_reply(conn_), "channel.open")) {
        channelOpen_ = false;
        return err;
    }
    return {};
}

Session::Error Session::Qos(uint16_t prefetch) {
    if (auto err = ChannelUsable()) return err;
    amqp_basic_qos(conn_, kChannel, 0, prefetch, 0);
    return Reply(amqp_get_rpc_reply(conn_), "basic.qos");
}

Session::Error Session::DeclareQueue(const std::string& name, bool quorum) {
    if (auto err = ChannelUsable()) return err;
    amqp_table_entry_t type{amqp_cstring_bytes("x-queue-type"), {}};
    type.value.kind = AMQP_FIELD_KIND_UTF8;
    type.value.value.bytes = amqp_cstring_bytes("quorum");
    const amqp_table_t args = quorum ? amqp_table_t{1, &type} : amqp_empty_table;
    amqp_queue_declare(conn_, kChannel, amqp_cstring_bytes(name.c_str()), /*passive*/ 0, /*durable*/ 1,
                       /*exclusive*/ 0, /*auto_delete*/ 0, args);
    return Reply(amqp_get_rpc_reply(conn_), "queue.declare");
}

Session::Error Session::DeclareQueue(const std::string& name, QueueType type, const std::string& maxAge) {
    if (type != QueueType::Stream) return DeclareQueue(name, type == QueueType::Quorum);
    if (auto err = ChannelUsable()) return err;
    amqp_table_entry_t args[2] = {{amqp_cstring_bytes("x-queue-type"), {}}, {amqp_cstring_bytes("x-max-age"), {}}};
    args[0].value.kind = AMQP_FIELD_KIND_UTF8;
    args[0].value.value.bytes = amqp_cstring_bytes("stream");
    args[1].value.kind = AMQP_FIELD_KIND_UTF8;
    args[1].value.value.bytes = amqp_cstring_bytes(maxAge.c_str());
    amqp_queue_declare(conn_, kChannel, amqp_cstring_bytes(name.c_str()), /*passive*/ 0, /*durable*/ 1,
                       /*exclusive*/ 0, /*auto_delete*/ 0, amqp_table_t{2, args});
    return Reply(amqp_get_rpc_reply(conn_), "queue.declare");
}

Session::Error Session::DeclareLock(const std::string& name) {
    if (auto err = ChannelUsable()) return err;
    amqp_queue_declare(conn_, kChannel, amqp_cstring_bytes(name.c_str()), /*passive*/ 0, /*durable*/ 0,
                       /*exclusive*/ 1, /*auto_delete*/ 1, amqp_empty_table);
    return Reply(amqp_get_rpc_reply(conn_), "queue.declare");
}

errorUtil::Result<uint32_t> Session::ReadyCount(const std::string& name) {
    if (Error err = ChannelUsable()) return err;
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(conn_, kChannel, amqp_cstring_bytes(name.c_str()), /*passive*/ 1,
                                                     /*durable*/ 0, /*exclusive*/ 0, /*auto_delete*/ 0, amqp_empty_table);
    if (ok) return ok->message_count;
    if (Error err = Reply(amqp_get_rpc_reply(conn_), "queue.declare")) return err;
    return Error::Unreachable("queue.declare: missing reply");
}

Session::Error Session::ConfirmSelect() {
    if (auto err = ChannelUsable()) return err;
    amqp_confirm_select(conn_, kChannel);
    return Reply(amqp_get_rpc_reply(conn_), "confirm.select");
}

Session::Error Session::PublishConfirmed(const std::string& queue, const std::string& body) {
    if (Error err = ChannelUsable()) return err;
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = 2;  // persistent
    amqp_bytes_t b{body.size(), const_cast<char*>(body.data())};
    int st = amqp_basic_publish(conn_, kChannel, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 1, 0, &props, b);
    if (st != AMQP_STATUS_OK) {
        connected_ = channelOpen_ = false;
        return LibraryError(st);
    }
    // One message in flight: the next ack or nack is this one's. An unroutable message comes
    // back as basic.return (with its content) before its ack.
    std::string returned;
    timeval wait{static_cast<time_t>(timing_.rpc.count()), 0};
    for (;;) {
        amqp_frame_t f;
        st = amqp_simple_wait_frame_noblock(conn_, &f, &wait);
        if (st != AMQP_STATUS_OK) {
            connected_ = channelOpen_ = false;
            return LibraryError(st);
        }
        if (f.frame_type != AMQP_FRAME_METHOD) continue;
        switch (f.payload.method.id) {
            case AMQP_BASIC_ACK_METHOD:
                if (!returned.empty()) return Error::Refused(returned);
                return {};
            case AMQP_BASIC_NACK_METHOD:
                return Error::Refused("the broker did not take the message (basic.nack)");
            case AMQP_BASIC_RETURN_METHOD: {
                auto* m = static_cast<amqp_basic_return_t*>(f.payload.method.decoded);
                returned = ServerError(m->reply_code, m->reply_text);
                std::string ignored;
                int64_t noOffset = -1;
                if (Error err = ReadBody(f.channel, ignored, noOffset)) return err;
                break;
            }
            default:
                if (Error err = ServerClose(f.payload.method)) return err;
        }
    }
}

Session::Error Session::Consume(const std::string& queue, const std::string& tag, bool exclusive) {
    if (auto err = ChannelUsable()) return err;
    amqp_basic_consume(conn_, kChannel, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(tag.c_str()),
                       /*no_local*/ 0, /*no_ack*/ 0, exclusive ? 1 : 0, amqp_empty_table);
    return Reply(amqp_get_rpc_reply(conn_), "basic.consume");
}

Session::Error Session::ConsumeStream(const std::string& queue, const std::string& tag, bool exclusive,
                                      int64_t offset) {
    if (auto err = ChannelUsable()) return err;
    amqp_table_entry_t arg{amqp_cstring_bytes("x-stream-offset"), {}};
    if (offset >= 0) {
        arg.value.kind = AMQP_FIELD_KIND_I64;
        arg.value.value.i64 = offset;
    } else {
        arg.value.kind = AMQP_FIELD_KIND_UTF8;
        arg.value.value.bytes = amqp_cstring_bytes("first");
    }
    amqp_basic_consume(conn_, kChannel, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(tag.c_str()),
                       /*no_local*/ 0, /*no_ack*/ 0, exclusive ? 1 : 0, amqp_table_t{1, &arg});
    return Reply(amqp_get_rpc_reply(conn_), "basic.consume");
}

Session::Error Session::Cancel(const std::string& tag) {
    if (auto err = ChannelUsable()) return err;
    amqp_basic_cancel_t m{};
    m.consumer_tag = amqp_cstring_bytes(tag.c_str());
    m.nowait = 1;
    if (int st = amqp_send_method(conn_, kChannel, AMQP_BASIC_CANCEL_METHOD, &m); st != AMQP_STATUS_OK) {
        connected_ = channelOpen_ = false;
        return LibraryError(st);
    }
    return {};
}

void Session::Close() {
    if (conn_ && connected_) {
        // The replies are awaited under the rpc time-out; deliveries meanwhile are set aside.
        if (channelOpen_) amqp_channel_close(conn_, kChannel, AMQP_REPLY_SUCCESS);
        amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    }
    Destroy();
}

Session::Error Session::Ack(const std::vector<uint64_t>& deliveryTags, uint16_t syncPrefetch) {
    if (auto err = ChannelUsable()) return err;
    if (tls_) {
        // The socket carries TLS records: each frame goes through the library.
        for (uint64_t tag : deliveryTags) {
            if (int st = amqp_basic_ack(conn_, kChannel, tag, 0); st != AMQP_STATUS_OK) {
                connected_ = channelOpen_ = false;
                return LibraryError(st);
            }
        }
        if (syncPrefetch > 0) {
            amqp_basic_qos_t m{};
            m.prefetch_count = syncPrefetch;
            if (int st = amqp_send_method(conn_, kChannel, AMQP_BASIC_QOS_METHOD, &m); st != AMQP_STATUS_OK) {
                connected_ = channelOpen_ = false;
                return LibraryError(st);
            }
        }
        return {};
    }
    std::string frames;
    frames.reserve(deliveryTags.size() * 21 + 19);
    for (uint64_t tag : deliveryTags) AppendAckFrame(frames, kChannel, tag);
    if (syncPrefetch > 0) AppendQosFrame(frames, kChannel, syncPrefetch);
    // Straight onto the socket: the library sends one frame per call. Nothing else writes
    // to it meanwhile, since only the task holding the connection calls this session.
    int fd = Fd();
    size_t off = 0;
    while (off < frames.size()) {
        ssize_t w = ::send(fd, frames.data() + off, frames.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) { off += static_cast<size_t>(w); continue; }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            int r = ::poll(&p, 1, kWriteTimeoutMs);
            if (r > 0 || (r < 0 && errno == EINTR)) continue;
            if (r == 0) errno = ETIMEDOUT;
        }
        // Unusable now, and a frame cut short would corrupt the stream: the connection is
        // given up and the broker delivers the unacknowledged messages again.
        Error err = Error::Unreachable(std::strerror(errno));
        connected_ = channelOpen_ = false;
        return err;
    }
    return {};
}

int Session::Fd() const {
    if (!conn_ || !connected_) return -1;
    return amqp_socket_get_sockfd(amqp_get_socket(conn_));
}

bool Session::Buffered() const {
    return conn_ && connected_ && (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_));
}

Session::Error Session::Pump(const OnDelivery& onDelivery, int maxDeliveries, bool readSocket) {
    if (!conn_ || !connected_) return Error::Unreachable(kNotOpen);
    timeval zero{0, 0};
    for (int n = 0; n < maxDeliveries;) {
        // One read of the socket per call: once the library's buffer is used up, a second
        // read would mostly find nothing; what arrives later shows in the next wait.
        if (!readSocket && !Buffered()) return {};
        readSocket = false;
        amqp_maybe_release_buffers(conn_);
        amqp_frame_t frame;
        int st = amqp_simple_wait_frame_noblock(conn_, &frame, &zero);
        if (st == AMQP_STATUS_TIMEOUT) return {};
        if (st != AMQP_STATUS_OK) {
            connected_ = channelOpen_ = false;
            return LibraryError(st);
        }
        if (frame.frame_type != AMQP_FRAME_METHOD) continue;
        if (frame.payload.method.id == AMQP_BASIC_DELIVER_METHOD) {
            // Copied now: the frame's memory is reused while the body is read.
            auto* m = static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded);
            std::string consumerTag = Bytes(m->consumer_tag);
            uint64_t tag = m->delivery_tag;
            bool redelivered = m->redelivered != 0;
            std::string body;
            int64_t offset = -1;
            if (auto err = ReadBody(frame.channel, body, offset)) return err;
            onDelivery(consumerTag, tag, redelivered, std::move(body), offset);
            ++n;
            continue;
        }
        if (Error err = ServerClose(frame.payload.method)) return err;
        if (frame.payload.method.id == AMQP_BASIC_QOS_OK_METHOD) {
            ++syncsAnswered_;
            continue;
        }
        if (frame.payload.method.id == AMQP_BASIC_CANCEL_METHOD) {
            channelOpen_ = false;
            return Error::Refused("consumer cancelled by the broker");
        }
        // publisher confirms and the like: nothing to do
    }
    return {};
}

// The content header and body frames that follow a basic.deliver. The library keeps each
// frame in the channel's memory pool until it is recycled; recycling after every frame keeps
// a large message from leaving its whole size in the pool for good.
// A frame out of place means the stream cannot be trusted: the connection is given up.
// The x-stream-offset header of a stream's message; -1 without one.
static int64_t StreamOffset(const amqp_basic_properties_t* p) {
    if (!p || !(p->_flags & AMQP_BASIC_HEADERS_FLAG)) return -1;
    for (int i = 0; i < p->headers.num_entries; ++i) {
        const amqp_table_entry_t& e = p->headers.entries[i];
        if (e.key.len != 15 || std::memcmp(e.key.bytes, "x-stream-offset", 15) != 0) continue;
        switch (e.value.kind) {
            case AMQP_FIELD_KIND_I64: return e.value.value.i64;
            case AMQP_FIELD_KIND_U64: return static_cast<int64_t>(e.value.value.u64);
            case AMQP_FIELD_KIND_I32: return e.value.value.i32;
            case AMQP_FIELD_KIND_U32: return e.value.value.u32;
            default: return -1;
        }
    }
    return -1;
}

Session::Error Session::ReadBody(amqp_channel_t channel, std::string& body, int64_t& offset) {
    timeval wait{kWriteTimeoutMs / 1000, 0};
    auto next = [&](amqp_frame_t& f) -> Error {
        int st = amqp_simple_wait_frame_noblock(conn_, &f, &wait);
        if (st == AMQP_STATUS_OK && f.channel == channel) return {};
        connected_ = channelOpen_ = false;
        return st == AMQP_STATUS_OK ? Error::Unreachable("unexpected frame inside a message") : LibraryError(st);
    };
    amqp_frame_t f;
    if (auto err = next(f)) return err;
    if (f.frame_type != AMQP_FRAME_HEADER) {
        connected_ = channelOpen_ = false;
        return Error::Unreachable("a message without its content header");
    }
    offset = StreamOffset(static_cast<const amqp_basic_properties_t*>(f.payload.properties.decoded));
    const uint64_t size = f.payload.properties.body_size;
    body.reserve(static_cast<size_t>(std::min<uint64_t>(size, uint64_t(256) << 20)));
    while (body.size() < size) {
        if (auto err = next(f)) return err;
        if (f.frame_type != AMQP_FRAME_BODY) {
            connected_ = channelOpen_ = false;
            return Error::Unreachable("a message cut short");
        }
        body.append(static_cast<const char*>(f.payload.body_fragment.bytes), f.payload.body_fragment.len);
        amqp_maybe_release_buffers_on_channel(conn_, channel);
    }
    return {};
}

}  // namespace rabbitmq
