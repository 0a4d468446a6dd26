#include "center/common/webServer/caller.h"

#include <boost/asio/ip/address.hpp>

#include "framework/ipMgr/ipMgr.h"
#include "tessel/httpUtil/httpUtil.h"
#include "tessel/netUtil/requestIP.h"
#include "tessel/taskUtil/fiber.h"

namespace webServer {
namespace {

// Per task, not per thread: a request's fiber parks while its query waits and the thread serves
// other requests meanwhile.
const httpUtil::Request*& Current() { return taskUtil::TaskLocal<const httpUtil::Request*>(); }

// Written at start-up only, read without a lock afterwards.
std::vector<ipMgr::CheckFunc> g_trusted;

bool Trusted(const std::string& ip) {
    for (const auto& f : g_trusted)
        if (f(ip)) return true;
    return false;
}

// An address in the form the peer's address takes (IPv6 without brackets, canonical); empty
// when text is not one.
std::string Canonical(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return {};
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

}  // namespace

errorUtil::Error SetTrustedProxies(const std::vector<std::string>& entries) {
    std::vector<ipMgr::CheckFunc> checks;
    for (const auto& entry : entries) {
        auto notAnEntry = errorUtil::Error::Invalid("trusted_proxies: not an address or CIDR range: " + entry);
        if (entry.find('/') != std::string::npos) {
            auto f = ipMgr::CidrCheck(entry);
            if (!f) return notAnEntry;
            checks.push_back(std::move(f));
            continue;
        }
        std::string exact = Canonical(entry);
        if (exact.empty()) return notAnEntry;
        checks.push_back([exact](const std::string& ip) { return ip == exact; });
    }
    g_trusted = std::move(checks);
    return {};
}

std::string ClientIP(const httpUtil::Request& r) {
    std::string peer = webUtil::GetRequestIP(r);
    if (g_trusted.empty() || !Trusted(peer)) return peer;
    // Each proxy appends the address it was called from: read from the right, the first that
    // is not a trusted proxy is the caller. Entries further left were written by the caller.
    std::vector<std::string_view> hops;
    auto range = r.Raw().equal_range("X-Forwarded-For");
    for (auto it = range.first; it != range.second; ++it) {
        std::string_view v(it->value().data(), it->value().size());
        size_t start = 0;
        for (;;) {
            size_t comma = v.find(',', start);
            hops.push_back(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    std::string caller = peer;
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        std::string hop = Canonical(*it);
        // Not an address: what the trusted hop beside it reported cannot be read further.
        if (hop.empty()) break;
        caller = hop;
        if (!Trusted(hop)) break;
    }
    return caller;
}

std::string CallerIP() {
    const httpUtil::Request* r = Current();
    return r ? ClientIP(*r) : std::string();
}

CallerScope::CallerScope(const httpUtil::Request& r) : previous_(Current()) { Current() = &r; }

CallerScope::~CallerScope() { Current() = previous_; }

}  // namespace webServer
