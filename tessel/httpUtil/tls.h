// The server side of HTTPS: one TLS context, made once at start-up from PEM files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tessel/errorUtil/error.h"

namespace boost::asio::ssl { class context; }

namespace httpUtil {

using TlsContext = boost::asio::ssl::context;

/// A server context: TLS 1.2 and 1.3 only, Mozilla's "intermediate" cipher list for TLS 1.2 with
/// the client's order of preference, the certificate chain of certFile (leaf first) and the private
/// key of keyFile, checked to belong together. Invalid, naming the file and the reason, when the
/// files do not give one.
errorUtil::Result<std::shared_ptr<TlsContext>> LoadServerTls(const std::string& certFile, const std::string& keyFile);

/// When the context's certificate expires (its notAfter), in Unix seconds; nullopt without one.
std::optional<int64_t> CertificateNotAfter(TlsContext& ctx);

}  // namespace httpUtil
