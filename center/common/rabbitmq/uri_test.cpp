#include "center/common/rabbitmq/uri.h"

#include <gtest/gtest.h>

#include "center/common/rabbitmq/backoff.h"

namespace rabbitmq {
namespace {

TEST(MaskURI, HidesOnlyThePassword) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"amqp://guest:guest@127.0.0.1:5672/", "amqp://guest:***@127.0.0.1:5672/"},
        {"amqp://u:s3cr%40t@h:5672/vh", "amqp://u:***@h:5672/vh"},
        {"amqp://u:p@ss@h/", "amqp://u:***@h/"},          // raw @ in the password
        {"amqp://u:@h/", "amqp://u:***@h/"},              // empty password
        {"amqp://user@h:5672/", "amqp://user@h:5672/"},   // no password
        {"amqp://h:5672/", "amqp://h:5672/"},             // no user information
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MaskURI(c.in), c.want) << c.in;
}

TEST(ParseURI, DecodesPartsAndDefaultsTheVhost) {
    auto ep = ParseURI("amqp://us%3Aer:p%40ss@127.0.0.1:5673/my%2Fvh");
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->user, "us:er");
    EXPECT_EQ(ep->password, "p@ss");
    EXPECT_EQ(ep->host, "127.0.0.1");
    EXPECT_EQ(ep->port, 5673);
    EXPECT_EQ(ep->vhost, "my/vh");

    for (const char* uri : {"amqp://guest:guest@127.0.0.1:5672/", "amqp://guest:guest@127.0.0.1:5672"}) {
        auto d = ParseURI(uri);
        ASSERT_TRUE(d) << uri;
        EXPECT_EQ(d->vhost, "/") << uri;
        EXPECT_EQ(d->port, 5672) << uri;
    }
    EXPECT_EQ(ParseURI("amqp://h")->port, 5672);

    for (const char* uri : {"amqp://u:p@h:5675/vh?heartbeat=30&channel_max=9", "amqp://u:p@h:5675/vh#x"}) {
        auto q = ParseURI(uri);  // query and fragment ignored
        ASSERT_TRUE(q) << uri;
        EXPECT_EQ(q->vhost, "vh") << uri;
        EXPECT_EQ(q->port, 5675) << uri;
    }
    EXPECT_EQ(ParseURI("amqp://u:p@h?heartbeat=30")->vhost, "/");

    auto raw = ParseURI("amqp://u@x:p@ss:w@rd@h:5674/vh");  // raw "@": the last one ends the user information
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->user, "u@x");
    EXPECT_EQ(raw->password, "p@ss:w@rd");
    EXPECT_EQ(raw->host, "h");
    EXPECT_EQ(raw->port, 5674);

    for (const char* bad : {"", "http://h/", "amqp://h:notaport/", "amqp://u:p@h/a/b"}) {
        EXPECT_FALSE(ParseURI(bad)) << bad;
    }
    // The library reads a C string: a NUL would cut the URI short and connect elsewhere.
    using namespace std::string_view_literals;
    EXPECT_FALSE(ParseURI("amqp://h\0:p@other:5673/v"sv));
}

TEST(ParseURI, AmqpsIsTlsOnPort5671) {
    auto ep = ParseURI("amqps://u:p@broker.example:5673/vh");
    ASSERT_TRUE(ep);
    EXPECT_TRUE(ep->tls);
    EXPECT_EQ(ep->port, 5673);
    EXPECT_EQ(ep->masked, "amqps://u:***@broker.example:5673/vh");
    auto byDefault = ParseURI("amqps://u:p@localhost/");
    ASSERT_TRUE(byDefault);
    EXPECT_TRUE(byDefault->tls);
    EXPECT_EQ(byDefault->port, 5671);
    EXPECT_FALSE(ParseURI("amqp://u:p@localhost/")->tls);
}

TEST(ParseURIList, NodesInOrderEachMasked) {
    struct Case {
        const char* in;
        std::vector<std::string> hosts;  // empty: refused
        const char* masked;
    } cases[] = {
        {"amqp://u:p1@a:1/,amqp://u:p2@b:2/", {"a:1", "b:2"}, "amqp://u:***@a:1/,amqp://u:***@b:2/"},
        {" amqp://u:p@a:1/ , amqps://v:q@b/ ", {"a:1", "b:5671"}, "amqp://u:***@a:1/,amqps://v:***@b/"},
        // A comma that starts no URI belongs to the text around it: here, the password.
        {"amqp://u:p,w@a:1/", {"a:1"}, "amqp://u:***@a:1/"},
        {"amqp://u:p@a:1/", {"a:1"}, "amqp://u:***@a:1/"},
        {"", {}, ""},
        {"amqp://u:p@a:1/,amqp://h:x/", {}, nullptr},
        // A list that does not parse is masked as one URI: no piece of a password shows.
        {"amqp://u:se,amqp://cret@a:1/", {}, "amqp://u:***@a:1/"},
    };
    for (const auto& c : cases) {
        auto nodes = ParseURIList(c.in);
        std::vector<std::string> hosts;
        for (const auto& n : nodes.value_or(std::vector<Endpoint>{})) hosts.push_back(n.host + ":" + std::to_string(n.port));
        EXPECT_EQ(hosts, c.hosts) << c.in;
        EXPECT_EQ(nodes.has_value(), !c.hosts.empty()) << c.in;
        if (c.masked) {
            EXPECT_EQ(MaskURIList(c.in), c.masked) << c.in;
        }
    }
    auto two = ParseURIList("amqp://u:p1@a:1/,amqp://u:p2@b:2/");
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)[1].password, "p2");
    EXPECT_EQ((*two)[1].masked, "amqp://u:***@b:2/");
}

TEST(QueueName, PrefixColonDecimal) {
    EXPECT_EQ(QueueName("sql", 1), "sql:1");
    EXPECT_EQ(QueueName("sql", -3), "sql:-3");
    EXPECT_EQ(QueueName("", 10), ":10");
}

TEST(Backoff, DoublesToThirtyAndResets) {
    Backoff b;
    std::vector<int> got;
    for (int i = 0; i < 7; ++i) got.push_back(static_cast<int>(b.Next().count()));
    EXPECT_EQ(got, (std::vector<int>{1, 2, 4, 8, 16, 30, 30}));
    b.Reset();
    EXPECT_EQ(b.Next().count(), 1);
}

}  // namespace
}  // namespace rabbitmq
