/*
 * Turns the certificate settings into the server's TLS context and keeps the certificate's expiry
 * in view. LoadHttps decides between plain HTTP, HTTPS and a start-up error.
 * WatchCertificateExpiry then takes the loaded context, publishes the expiry date as a gauge, and
 * leaves a background task to compare that date with the clock.
 */
#include "center/common/webServer/https.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "center/common/metrics/common.h"
#include "tessel/httpUtil/tls.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/promUtil/metrics.h"
#include "tessel/taskUtil/taskUtil.h"

namespace webServer {

errorUtil::Result<std::shared_ptr<boost::asio::ssl::context>> LoadHttps(const std::string& certFile,
                                                                        const std::string& keyFile) {
    using errorUtil::Error;
    const std::string settings = "HTTPS (tls_cert_file, tls_key_file): ";
    // The null pointer is a success here, so a caller must test the pointer as well as the error.
    if (certFile.empty() && keyFile.empty()) return std::shared_ptr<boost::asio::ssl::context>();
    // Half a setting must not quietly serve plain HTTP where HTTPS was meant.
    if (certFile.empty() || keyFile.empty())
        return Error::Invalid(settings + "only " + (certFile.empty() ? "tls_key_file" : "tls_cert_file") +
                              " is set; give both files for HTTPS, or neither for plain HTTP");
    auto tls = httpUtil::LoadServerTls(certFile, keyFile);
    if (!tls.Ok()) return tls.Err().Prefixed(settings);
    return tls;
}

namespace {

constexpr int64_t kWarnDays = 14;

std::string Utc(int64_t t) {
    std::time_t tt = std::time_t(t);
    std::tm tm{};
    // The _r form fills the local tm, so the background task shares no static buffer with other
    // threads.
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

void WarnIfExpiring(const std::string& certFile, int64_t notAfter) {
    int64_t now = int64_t(std::time(nullptr));
    // Tested first, so the remaining time in the branch below is positive.
    if (notAfter <= now) {
        logUtilPlus::WarnLog("The TLS certificate %s expired on %s: clients refuse it; replace it and restart velmora",
                             certFile, Utc(notAfter));
    } else if (notAfter - now < kWarnDays * 86400) {
        // Whole days, rounded down: 36 hours left are reported as 1 day, and less than 24 hours as
        // 0.
        logUtilPlus::WarnLog("The TLS certificate %s expires on %s, in %d days; replace it and restart velmora", certFile,
                             Utc(notAfter), (notAfter - now) / 86400);
    }
}

}  // namespace

void WatchCertificateExpiry(boost::asio::ssl::context& tls, const std::string& certFile) {
    std::optional<int64_t> notAfter = httpUtil::CertificateNotAfter(tls);
    if (!notAfter) return;
    metrics::Registry()
            .AddGauge("velmora_tls_cert_not_after_seconds", "When the served TLS certificate expires, in Unix seconds.")
            .Set(double(*notAfter));
    // The task sleeps before its first check, so without this call the first warning would come a
    // day late.
    WarnIfExpiring(certFile, *notAfter);
    // The certificate is read once: only the clock moves on.
    taskUtil::Go("tls-cert-expiry", [certFile, t = *notAfter] {
        // The loop has no exit and outlives this call, so it works on its own copies of the path
        // and date.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(24));
            WarnIfExpiring(certFile, t);
        }
    });
}

}  // namespace webServer
