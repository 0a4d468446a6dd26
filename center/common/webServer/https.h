// velmora's HTTPS setting: tls_cert_file and tls_key_file, both or neither.
#pragma once

#include <memory>
#include <string>

namespace boost::asio::ssl { class context; }

namespace webServer {

/// Start-up: the server's TLS context from the two PEM files; both empty leaves *out null (plain
/// HTTP). The start-up abort's message when only one is given or the files do not load, naming
/// the settings and the file; empty on success.
std::string LoadHttps(const std::string& certFile, const std::string& keyFile,
                      std::shared_ptr<boost::asio::ssl::context>* out);

}  // namespace webServer
