#include "tessel/httpUtil/tls.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <ctime>
#include <cstring>

#include <boost/asio/ssl/context.hpp>

namespace httpUtil {
namespace {

// Mozilla's "intermediate" configuration: forward secret AEAD suites only for TLS 1.2 (TLS 1.3's
// own suites are OpenSSL's defaults, the same three), and the curves it names.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:prime256v1:secp384r1";

// The reason of the first error OpenSSL queued on this thread (the cause; later ones say where it
// surfaced), and the queue emptied.
std::string TakeReason(unsigned long* code = nullptr) {
    unsigned long first = ERR_get_error();
    while (ERR_get_error() != 0) {
    }
    if (code) *code = first;
    if (first == 0) return "unknown reason";
    const char* r = ERR_reason_error_string(first);
    return r ? r : "error " + std::to_string(first);
}

// OpenSSL's own message for a file it cannot open is vague ("system lib"): the system's reason
// is checked first. Reading one byte also turns away a directory.
errorUtil::Error Unreadable(const std::string& what, const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char byte;
    ssize_t n = fd < 0 ? -1 : ::read(fd, &byte, 1);
    int err = errno;
    if (fd >= 0) ::close(fd);
    if (n < 0) return errorUtil::Error::Invalid("cannot read the " + what + " \"" + path + "\": " + std::strerror(err));
    if (n == 0) return errorUtil::Error::Invalid("the " + what + " \"" + path + "\" is empty");
    return {};
}

}  // namespace

errorUtil::Result<std::shared_ptr<TlsContext>> LoadServerTls(const std::string& certFile, const std::string& keyFile) {
    using errorUtil::Error;
    if (Error err = Unreadable("certificate file", certFile)) return err;
    if (Error err = Unreadable("key file", keyFile)) return err;
    ERR_clear_error();
    auto ctx = std::make_shared<TlsContext>(TlsContext::tls_server);
    SSL_CTX* c = ctx->native_handle();
    // An encrypted key would make OpenSSL ask for its pass phrase on the terminal: it fails instead.
    SSL_CTX_set_default_passwd_cb(c, [](char*, int, int, void*) { return 0; });
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 || SSL_CTX_set_cipher_list(c, kTls12Ciphers) != 1 ||
        SSL_CTX_set1_groups_list(c, kGroups) != 1 || SSL_CTX_set_dh_auto(c, 1) != 1)
        return Error::Refused("cannot set up the TLS versions and ciphers: " + TakeReason());
    // The client picks among the suites (it knows whether it has AES hardware).
    SSL_CTX_clear_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION);

    if (SSL_CTX_use_certificate_chain_file(c, certFile.c_str()) != 1)
        return Error::Invalid("the certificate file \"" + certFile + "\" holds no usable PEM certificate chain: " +
                              TakeReason());
    unsigned long code = 0;
    std::string mismatch = "the key file \"" + keyFile + "\" is not the key of the certificate in \"" + certFile + "\"";
    if (SSL_CTX_use_PrivateKey_file(c, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::string reason = TakeReason(&code);
        if (ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH)
            return Error::Invalid(mismatch + " (" + reason + ")");
        return Error::Invalid("the key file \"" + keyFile + "\" holds no usable PEM private key: " + reason);
    }
    if (SSL_CTX_check_private_key(c) != 1) return Error::Invalid(mismatch + " (" + TakeReason() + ")");
    return ctx;
}

std::optional<int64_t> CertificateNotAfter(TlsContext& ctx) {
    X509* cert = SSL_CTX_get0_certificate(ctx.native_handle());
    if (!cert) return std::nullopt;
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return std::nullopt;
    return int64_t(::timegm(&tm));
}

}  // namespace httpUtil
