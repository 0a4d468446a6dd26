#include "center/common/rabbitmq/socket.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <memory>

#include "center/common/rabbitmq/dial.h"
#include "tessel/fmtUtil/fmtUtil.h"

namespace rabbitmq {
namespace {

// The first reason the chain did not verify, from the handshake running on this thread.
thread_local std::string t_verifyError;

int RememberVerifyError(int ok, X509_STORE_CTX* store) {
    if (!ok && t_verifyError.empty()) t_verifyError = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    return ok;
}

std::string OpenSslError() {
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (!e) return "no certificate in it";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

bool IsIpAddress(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

using errorUtil::Error;

Error OpenTcp(amqp_connection_state_t conn, const Endpoint& ep, std::chrono::seconds timeout) {
    amqp_socket_t* sock = amqp_tcp_socket_new(conn);
    if (!sock) return Error::Unreachable("cannot create a socket");
    auto fd = Dial(ep.host, ep.port, timeout);
    if (!fd.Ok()) return Error::Unreachable(fmtUtil::Format("dial tcp %s:%d: %s", ep.host, ep.port, fd.Err().Text()));
    amqp_tcp_socket_set_sockfd(sock, fd.Value());  // closed with the connection from here on
    return {};
}

Error OpenTls(amqp_connection_state_t conn, const Endpoint& ep, const std::string& caFile,
              std::chrono::seconds timeout) {
    amqp_socket_t* sock = amqp_ssl_socket_new(conn);
    if (!sock) return Error::Unreachable("cannot create a TLS socket");
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    ERR_clear_error();
    if (caFile.empty()) {
        // Left alone, the library trusts no certificate at all.
        if (SSL_CTX_set_default_verify_paths(ctx) != 1)
            return Error::Invalid("TLS: the system's trust store cannot be loaded: " + OpenSslError());
    } else if (amqp_ssl_socket_set_cacert(sock, caFile.c_str()) != AMQP_STATUS_OK) {
        return Error::Invalid("rabbitmq_ca_file " + caFile + ": " + OpenSslError());
    }
    // OpenSSL checks the name inside the handshake, IP addresses included (the library's own
    // check knows DNS names only).
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int named = IsIpAddress(ep.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, ep.host.c_str())
                                     : X509_VERIFY_PARAM_set1_host(param, ep.host.c_str(), 0);
    if (named != 1) return Error::Invalid("TLS: cannot check the name " + ep.host);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, RememberVerifyError);
    amqp_ssl_socket_set_verify_peer(sock, 1);
    amqp_ssl_socket_set_verify_hostname(sock, 0);
    t_verifyError.clear();
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    int st = amqp_socket_open_noblock(sock, ep.host.c_str(), ep.port, &tv);
    ERR_clear_error();
    if (!t_verifyError.empty()) {
        return Error::Unreachable(
                fmtUtil::Format("tls %s:%d: certificate verify failed: %s", ep.host, ep.port, t_verifyError));
    }
    if (st != AMQP_STATUS_OK)
        return Error::Unreachable(fmtUtil::Format("tls %s:%d: %s", ep.host, ep.port, std::string(amqp_error_string2(st))));
    int one = 1;
    ::setsockopt(amqp_socket_get_sockfd(sock), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {};
}

}  // namespace

errorUtil::Error OpenSocket(amqp_connection_state_t conn, const Endpoint& ep, const std::string& caFile,
                            std::chrono::seconds timeout) {
    return ep.tls ? OpenTls(conn, ep, caFile, timeout) : OpenTcp(conn, ep, timeout);
}

errorUtil::Error CheckCaFile(const std::string& caFile) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return errorUtil::Error::Invalid("out of memory");
    ERR_clear_error();
    if (SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) == 1) return {};
    return errorUtil::Error::Invalid(OpenSslError());
}

}  // namespace rabbitmq
