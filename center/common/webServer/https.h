// velmora's HTTPS setting: tls_cert_file and tls_key_file, both or neither.
#pragma once

#include <memory>
#include <string>

#include "tessel/errorUtil/error.h"

namespace boost::asio::ssl { class context; }

namespace webServer {

/// Start-up: the server's TLS context from the two PEM files; both empty gives null (plain
/// HTTP). Invalid, with the start-up abort's message, when only one is given or the files do not
/// load, naming the settings and the file.
errorUtil::Result<std::shared_ptr<boost::asio::ssl::context>> LoadHttps(const std::string& certFile,
                                                                        const std::string& keyFile);

/// Start-up, with HTTPS: the gauge velmora_tls_cert_not_after_seconds (the certificate's expiry
/// in Unix seconds), and a warning now and once a day while the certificate of certFile expires
/// within 14 days or has expired.
void WatchCertificateExpiry(boost::asio::ssl::context& tls, const std::string& certFile);

}  // namespace webServer
