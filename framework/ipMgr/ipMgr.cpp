/*
 * Decides whether a caller's address is admitted, first by exact text in a set and then by asking
 * check functions in turn. Start-up sorts the configured entries into these two: single addresses
 * go to the set in normal form, ranges become functions that hold the network's bytes and prefix
 * length. One read-write lock guards both tables, shared for lookups and exclusive for changes.
 */
#include "framework/ipMgr/ipMgr.h"

#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include <boost/asio/ip/address.hpp>

namespace ipMgr {
namespace {

std::shared_mutex g_mutex;
std::unordered_set<std::string> g_ipMap;
std::vector<CheckFunc> g_ipCheckFuncList;

bool isLocalValid(const std::string& ip) {
    std::shared_lock lk(g_mutex);
    return g_ipMap.count(ip) != 0;
}

bool isCheckFuncValid(const std::string& ip) {
    std::shared_lock lk(g_mutex);
    for (const auto& f : g_ipCheckFuncList)
        if (f(ip)) return true;
    return false;
}

// Whether the first bits of a and b are equal.
bool PrefixEqual(const unsigned char* a, const unsigned char* b, int bits) {
    // Example: 12 bits give one whole byte and a rest of 4, so the mask is 0xF0 and only the upper
    // half of the second byte counts.
    int bytes = bits / 8, rest = bits % 8;
    for (int i = 0; i < bytes; ++i)
        if (a[i] != b[i]) return false;
    // Must come before the masked step: with all 32 or 128 bits compared there is no further byte
    // to read.
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[bytes] & mask) == (b[bytes] & mask);
}

}  // namespace

bool IsIpValid(const std::string& ip) { return isLocalValid(ip) || isCheckFuncValid(ip); }

void AddIp(std::string ip) {
    std::unique_lock lk(g_mutex);
    g_ipMap.insert(std::move(ip));
}

void AddCheckFunc(CheckFunc f) {
    std::unique_lock lk(g_mutex);
    g_ipCheckFuncList.push_back(std::move(f));
}

CheckFunc CidrCheck(std::string_view cidr) {
    size_t slash = cidr.find('/');
    if (slash == std::string_view::npos) return nullptr;
    boost::system::error_code ec;
    auto net = boost::asio::ip::make_address(std::string(cidr.substr(0, slash)), ec);
    std::string_view bitsText = cidr.substr(slash + 1);
    int bits = -1;
    auto [p, err] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    // from_chars stops at the first character that is not a digit, so p must reach the end: "8x"
    // is refused although 8 was parsed.
    if (ec || err != std::errc() || p != bitsText.data() + bitsText.size() || bitsText.empty()) return nullptr;
    if (net.is_v4()) {
        if (bits < 0 || bits > 32) return nullptr;
        auto netBytes = net.to_v4().to_bytes();
        // The address is parsed in the range's own family, so an IPv6 text fails to parse here and
        // is refused. The network is captured by value because the function outlives this call.
        return [netBytes, bits](const std::string& ip) {
            boost::system::error_code e;
            auto a = boost::asio::ip::make_address_v4(ip, e);
            return !e && PrefixEqual(a.to_bytes().data(), netBytes.data(), bits);
        };
    }
    if (bits < 0 || bits > 128) return nullptr;
    auto netBytes = net.to_v6().to_bytes();
    return [netBytes, bits](const std::string& ip) {
        boost::system::error_code e;
        auto a = boost::asio::ip::make_address_v6(ip, e);
        return !e && PrefixEqual(a.to_bytes().data(), netBytes.data(), bits);
    };
}

errorUtil::Error Init(const std::vector<std::string>& admitted) {
    auto notAnEntry = [](const std::string& entry) {
        return errorUtil::Error::Invalid("admitted_ips: not an address or CIDR range: " + entry);
    };
    // Entries are gathered here and the tables touched only after the last one has parsed, so a
    // bad entry leaves them as they were.
    std::vector<std::string> exact;
    std::vector<CheckFunc> ranges;
    for (const auto& entry : admitted) {
        if (entry.find('/') != std::string::npos) {
            auto f = CidrCheck(entry);
            if (!f) return notAnEntry(entry);
            ranges.push_back(std::move(f));
            continue;
        }
        boost::system::error_code ec;
        auto a = boost::asio::ip::make_address(entry, ec);
        if (ec) return notAnEntry(entry);
        // The front compares the text it reads from the connection: store that form.
        exact.push_back(a.to_string());
    }
    std::unique_lock lk(g_mutex);
    g_ipMap.reserve(32);
    g_ipCheckFuncList.reserve(16);
    // Adds to the tables and clears nothing: a repeated call appends its ranges again, while the
    // set drops duplicate addresses.
    for (auto& e : exact) g_ipMap.insert(std::move(e));
    for (auto& f : ranges) g_ipCheckFuncList.push_back(std::move(f));
    return {};
}

}  // namespace ipMgr
