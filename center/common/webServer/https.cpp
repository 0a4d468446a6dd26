#include "center/common/webServer/https.h"

#include "tessel/httpUtil/tls.h"

namespace webServer {

std::string LoadHttps(const std::string& certFile, const std::string& keyFile,
                      std::shared_ptr<boost::asio::ssl::context>* out) {
    const std::string settings = "HTTPS (tls_cert_file, tls_key_file): ";
    out->reset();
    if (certFile.empty() && keyFile.empty()) return "";
    // Half a setting must not quietly serve plain HTTP where HTTPS was meant.
    if (certFile.empty() || keyFile.empty())
        return settings + "only " + (certFile.empty() ? "tls_key_file" : "tls_cert_file") +
               " is set; give both files for HTTPS, or neither for plain HTTP";
    if (std::string err = httpUtil::LoadServerTls(certFile, keyFile, out); !err.empty()) return settings + err;
    return "";
}

}  // namespace webServer
