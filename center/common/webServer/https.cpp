#include "center/common/webServer/https.h"

#include "tessel/httpUtil/tls.h"

namespace webServer {

errorUtil::Result<std::shared_ptr<boost::asio::ssl::context>> LoadHttps(const std::string& certFile,
                                                                        const std::string& keyFile) {
    using errorUtil::Error;
    const std::string settings = "HTTPS (tls_cert_file, tls_key_file): ";
    if (certFile.empty() && keyFile.empty()) return std::shared_ptr<boost::asio::ssl::context>();
    // Half a setting must not quietly serve plain HTTP where HTTPS was meant.
    if (certFile.empty() || keyFile.empty())
        return Error::Invalid(settings + "only " + (certFile.empty() ? "tls_key_file" : "tls_cert_file") +
                              " is set; give both files for HTTPS, or neither for plain HTTP");
    auto tls = httpUtil::LoadServerTls(certFile, keyFile);
    if (!tls.Ok()) return tls.Err().Prefixed(settings);
    return tls;
}

}  // namespace webServer
