// A session against the local test broker (AMQP_URL; AMQP_URL=none says there is none): how its
// failures are told apart, and a channel that a refusal closed opened again on the same connection.
#include "center/common/rabbitmq/session.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/loopbackListener.h"

namespace rabbitmq {
namespace {

std::string TestUri() {
    const char* env = std::getenv("AMQP_URL");
    return env && *env ? env : "amqp://guest:guest@127.0.0.1:5672/";
}

// A plain client beside the session under test, for what the session does not do.
class Client {
public:
    explicit Client(const Endpoint& ep) : conn_(amqp_new_connection()) {
        amqp_socket_t* sock = amqp_tcp_socket_new(conn_);
        if (!sock || amqp_socket_open(sock, ep.host.c_str(), ep.port) != AMQP_STATUS_OK)
            throw std::runtime_error("cannot connect to the test broker " + ep.masked);
        if (amqp_login(conn_, ep.vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, ep.user.c_str(),
                       ep.password.c_str()).reply_type != AMQP_RESPONSE_NORMAL ||
            !amqp_channel_open(conn_, 1))
            throw std::runtime_error("cannot log in to the test broker " + ep.masked);
    }
    ~Client() {
        amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
        amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(conn_);
    }
    void Publish(const std::string& queue, const std::string& body) {
        amqp_basic_publish(conn_, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, nullptr,
                           amqp_cstring_bytes(body.c_str()));
    }
    void Delete(const std::string& queue) { amqp_queue_delete(conn_, 1, amqp_cstring_bytes(queue.c_str()), 0, 0); }

private:
    amqp_connection_state_t conn_;
};

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (TestUri() == "none") GTEST_SKIP() << "AMQP_URL=none: no broker";
        auto nodes = ParseURIList(TestUri());
        ASSERT_TRUE(nodes && !nodes->empty()) << TestUri();
        ep_ = nodes->front();
    }
    Endpoint ep_;
};

// The metrics' count of ready messages relies on this: a missing queue is refused and closes only
// the channel, which opens again for the next queue.
TEST_F(SessionTest, CountsReadyMessagesAndOpensAgainTheChannelARefusalClosed) {
    const std::string queue = "session_test_ready_" + std::to_string(::getpid());
    Session s;
    ASSERT_FALSE(s.Connect(ep_, "")) << ep_.masked;
    ASSERT_FALSE(s.OpenChannel());
    ASSERT_FALSE(s.DeclareQueue(queue, false));
    Client client(ep_);
    for (int i = 0; i < 3; ++i) client.Publish(queue, "m" + std::to_string(i));
    // Published on another connection: the broker counts them a moment later.
    auto counted = [&] {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
            auto n = s.ReadyCount(queue);
            if (!n.Ok() || n.Value() == 3) return n;
        }
        return s.ReadyCount(queue);
    };
    auto n = counted();
    ASSERT_TRUE(n.Ok()) << n.Err().Text();
    EXPECT_EQ(n.Value(), 3u);

    auto missing = s.ReadyCount(queue + "_missing");
    ASSERT_FALSE(missing.Ok());
    EXPECT_EQ(missing.Err().Kind(), errorUtil::ErrorKind::Refused) << missing.Err().Text();
    EXPECT_EQ(s.CloseCode(), 404);
    EXPECT_EQ(missing.Err().Text().rfind("Exception (404) Reason: \"NOT_FOUND - no queue", 0), 0u)
        << missing.Err().Text();
    EXPECT_TRUE(s.Connected());
    EXPECT_FALSE(s.ChannelOpen());

    auto closed = s.ReadyCount(queue);
    ASSERT_FALSE(closed.Ok());
    EXPECT_TRUE(closed.Err().IsFault());
    EXPECT_EQ(closed.Err().Text(), "Exception (504) Reason: \"channel/connection is not open\"");

    ASSERT_FALSE(s.OpenChannel());
    n = s.ReadyCount(queue);
    ASSERT_TRUE(n.Ok()) << n.Err().Text();
    EXPECT_EQ(n.Value(), 3u);
    s.Close();
    EXPECT_FALSE(s.Connected());
    client.Delete(queue);
}

// A node out of reach is a fault, told by Open; the broker turning the login away is a refusal,
// told by Login, with its reply code.
TEST_F(SessionTest, ConnectFailuresAreFaultsLoginRefusalsAreNot) {
    support::LoopbackListener closed;
    closed.Close();
    Endpoint down = ep_;
    down.host = "127.0.0.1";
    down.port = closed.port;
    Session s;
    errorUtil::Error err = s.Open(down, "");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.IsFault());
    EXPECT_EQ(err.Text(), "dial tcp 127.0.0.1:" + std::to_string(closed.port) + ": connect: connection refused");
    EXPECT_EQ(s.Connect(down, ""), err);

    Endpoint wrong = ep_;
    wrong.password += "-wrong";
    ASSERT_FALSE(s.Open(wrong, ""));
    err = s.Login(wrong);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Kind(), errorUtil::ErrorKind::Refused) << err.Text();
    EXPECT_EQ(s.CloseCode(), 403);
    EXPECT_EQ(err.Text().rfind("Exception (403) Reason: \"ACCESS_REFUSED", 0), 0u) << err.Text();
    EXPECT_FALSE(s.Connected());
}

}  // namespace
}  // namespace rabbitmq
