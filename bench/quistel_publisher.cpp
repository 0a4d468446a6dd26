// Bench helper: publishes statements to quistel's queues as fast as the broker takes them.
//   [QUEUE_TYPE=stream] quistel_publisher URL FILE QUEUE...
// Line i of FILE (one statement per line) goes to QUEUE[i % number of queues], in order.
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "center/common/rabbitmq/uri.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s URL FILE QUEUE...\n", argv[0]);
        return 2;
    }
    auto ep = rabbitmq::ParseURI(argv[1]);
    if (!ep) {
        std::fprintf(stderr, "bad URL\n");
        return 2;
    }
    std::vector<std::string> queues(argv + 3, argv + argc);
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(conn);
    if (amqp_socket_open(sock, ep->host.c_str(), ep->port) != AMQP_STATUS_OK) {
        std::fprintf(stderr, "connect failed\n");
        return 1;
    }
    if (amqp_login(conn, ep->vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, ep->user.c_str(),
                   ep->password.c_str()).reply_type != AMQP_RESPONSE_NORMAL) {
        std::fprintf(stderr, "login failed\n");
        return 1;
    }
    amqp_channel_open(conn, 1);
    if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) return 1;
    // QUEUE_TYPE=stream: the queues are declared as quistel declares streams (x-max-age 7D).
    const char* type = std::getenv("QUEUE_TYPE");
    bool stream = type && std::string(type) == "stream";
    amqp_table_entry_t args[2] = {{amqp_cstring_bytes("x-queue-type"), {}}, {amqp_cstring_bytes("x-max-age"), {}}};
    args[0].value.kind = AMQP_FIELD_KIND_UTF8;
    args[0].value.value.bytes = amqp_cstring_bytes("stream");
    args[1].value.kind = AMQP_FIELD_KIND_UTF8;
    args[1].value.value.bytes = amqp_cstring_bytes("7D");
    for (const auto& q : queues) {
        amqp_queue_declare(conn, 1, amqp_cstring_bytes(q.c_str()), 0, 1, 0, 0,
                           stream ? amqp_table_t{2, args} : amqp_empty_table);
        if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) return 1;
    }
    std::ifstream in(argv[2]);
    std::string line;
    size_t i = 0;
    while (std::getline(in, line)) {
        const std::string& q = queues[i++ % queues.size()];
        amqp_bytes_t body{line.size(), line.data()};
        if (amqp_basic_publish(conn, 1, amqp_empty_bytes, amqp_cstring_bytes(q.c_str()), 0, 0, nullptr, body) !=
            AMQP_STATUS_OK) {
            std::fprintf(stderr, "publish failed at %zu\n", i);
            return 1;
        }
    }
    // A round trip makes sure the broker has read everything before we leave.
    amqp_queue_declare(conn, 1, amqp_cstring_bytes(queues[0].c_str()), 1, 0, 0, 0, amqp_empty_table);
    amqp_get_rpc_reply(conn);
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
    std::printf("%zu\n", i);
    return 0;
}
