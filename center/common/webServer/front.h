// velmora's HTTP entry: settings, the request front (ServeHTTP) and the server start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "center/common/webServer/site.h"
#include "tessel/anyUtil/any.h"
#include "tessel/errorUtil/error.h"

namespace boost::asio::ssl { class context; }
namespace httpUtil { class Request; class ResponseWriter; }
namespace taskUtil { class WaitGroup; }

namespace webServer {

struct Settings {
    std::string webServerAddress;           // "host:port", ":port" for every interface
    bool debug = false;                     // DEBUG: no address admission, call traces on
    uint64_t maxBodyBytes = 1 << 20;        // larger bodies are answered APIDataError
    int threads = 0;                        // server threads; 0: one per core, at least 2
    int headerTimeoutSeconds = 30;
    int idleTimeoutSeconds = 120;
    int bodyTimeoutSeconds = 120;
    std::shared_ptr<boost::asio::ssl::context> tls;  // set: HTTPS only (see https.h); null: plain HTTP
    size_t maxConnections = 0;                       // 0: no cap
    int handshakeTimeoutSeconds = 10;
    size_t maxHandshakes = 0, maxHandshakesPerAddress = 0;  // 0: no cap
    Site console;                           // the administrators' console; no files: not served
};

/// Start-up, after the configuration: fixes the settings the front and the registry use.
void Init(const Settings& settings);
const Settings& CurrentSettings();

using RemarkFunc = std::function<void(httpUtil::ResponseWriter&, const httpUtil::Request&)>;
/// Start-up only: the remarks page hook.
void RegisterRemarkFunc(RemarkFunc f);

/// The per-request context: the request, its reply writer and its body.
class ApiContext {
public:
    /// The context with its body read; nullopt and the error when the body cannot be read.
    static std::optional<ApiContext> NewApiContext(const httpUtil::Request& request,
                                                   httpUtil::ResponseWriter& responseWriter, bool isZlib,
                                                   errorUtil::Error& err);
    /// Reads the body (inflating it when isZlib); Invalid when it cannot be read or inflated.
    errorUtil::Error readContent(bool isZlib);
    std::string_view GetRequestBytes() const { return requestBytes_; }
    /// The body as a JSON array. key: "<module>_<method>", to keep exempt bodies out of the log.
    errorUtil::Error RequestDataBySlice2ByJson(std::string_view moduleName, std::string_view methodName,
                                               anyUtil::List& out) const;
    const httpUtil::Request& GetRequest() const { return *request_; }
    httpUtil::ResponseWriter& GetResponseWriter() const { return *responseWriter_; }

private:
    ApiContext(const httpUtil::Request& r, httpUtil::ResponseWriter& w) : request_(&r), responseWriter_(&w) {}
    const httpUtil::Request* request_;
    httpUtil::ResponseWriter* responseWriter_;
    std::string_view requestBytes_;
    std::string inflated_;  // owns requestBytes_ when the body was inflated
};

/// Outside debug mode, whether the caller's address is admitted; a refused one is logged.
bool Admitted(const httpUtil::Request& r);
/// The front's check on a request head, before its body is read: a POST from a refused address
/// is answered IPForbid there.
void CheckBeforeBody(httpUtil::ResponseWriter& w, const httpUtil::Request& r);

/// Serves one request: remarks page, method check, address admission, body, path, token,
/// invocation. A fault inside is caught and logged; the reply is then whatever was written.
void ServeHTTP(httpUtil::ResponseWriter& w, const httpUtil::Request& r);

/// Runs the HTTP server on the configured address until Shutdown has stopped it; aborts the
/// process with "ListenAndServe失败，错误信息为：%s" when listening fails. onListening runs once the
/// address is bound. Lowers wg on every way out.
void Start(taskUtil::WaitGroup& wg, const std::function<void()>& onListening = {});

/// The orderly stop: no new connections; idle kept-alive ones closed; every request already read
/// is answered (also those waiting for the database); after grace what remains is cut off.
/// Returns when the server has stopped serving; Start then returns.
void Shutdown(std::chrono::seconds grace);

}  // namespace webServer
