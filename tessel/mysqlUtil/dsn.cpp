/*
 * Turns the text of a MySQL data-source name into a Dsn, and makes a copy of that text with the
 * password masked. Both start from the same split into user part, network part and database name.
 * Parsing then reads the network and address, the database name and the parameters, and checks
 * host, port and user name last, once the defaults can be filled in. An error ends it at once; the
 * caller's Dsn is written only after every check has passed.
 */
#include "tessel/mysqlUtil/dsn.h"

#include <cctype>
#include <filesystem>
#include <optional>

namespace mysqlUtil {
namespace {

// Positions shared by the parser and the masker: the database-name slash is the last '/',
// the user part ends at the last '@' before it, the password starts after the first ':' of it.
struct Split {
    size_t slash;  // npos: none
    size_t at;     // npos: no user part
    size_t colon;  // npos: no password
};

// Searches from the right for '/' and '@' because a password may hold both. In "u:p/w@tcp(h:1)/x"
// the slash is at 14, the '@' at 5 and the colon at 1, which makes the password "p/w".
Split Locate(std::string_view s) {
    // The search covers the parameters too, so a '/' in a value has to be written as %2F; a plain
    // one would be taken for the database-name slash.
    Split p{s.rfind('/'), std::string_view::npos, std::string_view::npos};
    size_t end = p.slash == std::string_view::npos ? s.size() : p.slash;
    if (end > 0) {
        size_t at = s.substr(0, end).rfind('@');
        if (at != std::string_view::npos) {
            p.at = at;
            size_t colon = s.substr(0, at).find(':');
            if (colon != std::string_view::npos) p.colon = colon;
        }
    }
    return p;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// URL query unescaping: %XX and '+' for a space.
std::optional<std::string> Unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            // Both digits must be there: "%4" has size 2 and fails, "%2F" has size 3 and gives 2 *
            // 16 + 15 = 47, a '/'.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += char(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::optional<bool> ReadBool(std::string_view v) {
    if (v == "1" || v == "true" || v == "TRUE" || v == "True") return true;
    if (v == "0" || v == "false" || v == "FALSE" || v == "False") return false;
    return std::nullopt;
}

bool ValidZone(const std::string& name) {
    if (name == "UTC" || name == "Local") return true;
    // The name is appended to a directory path below; an absolute one, or one with ".." that could
    // lead out of that directory, is refused before the disk is looked at.
    if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file("/usr/share/zoneinfo/" + name, ec);
}

Error Invalid(const std::string& why) { return Error::Invalid("invalid DSN: " + why); }

// Writes into d as it goes, so an error can leave it half filled; ParseDsn passes a local Dsn that
// it drops in that case. When a name is repeated, the last value stands.
Error ParseParams(std::string_view params, Dsn* d) {
    while (!params.empty()) {
        size_t amp = params.find('&');
        std::string_view item = params.substr(0, amp);
        params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue;  // a bare name carries nothing
        std::string_view name = item.substr(0, eq);
        // Runs before the name is looked at, so a bad escape is an error even under a name that
        // would be ignored. Only values are unescaped, not the user or password.
        auto value = Unescape(item.substr(eq + 1));
        if (!value) return Invalid("bad escape in the value of " + std::string(name));
        const std::string& v = *value;
        if (name == "charset") {
            d->charsets.clear();
            size_t start = 0;
            for (;;) {
                size_t comma = v.find(',', start);
                // After a trailing comma start equals the size, for which substr gives an empty
                // string rather than throwing: "utf8," is refused on the second round.
                std::string cs = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                if (cs.empty()) return Invalid("empty name in charset");
                d->charsets.push_back(cs);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (name == "timeout" || name == "readTimeout" || name == "writeTimeout") {
            std::chrono::nanoseconds ns;
            if (!ParseDuration(v, &ns) || ns.count() < 0)
                return Invalid("invalid duration '" + v + "' for " + std::string(name));
            (name == "timeout" ? d->timeout : name == "readTimeout" ? d->readTimeout : d->writeTimeout) = ns;
            // Tells an explicit 0 (no limit) from an absent value, which DB::Acquire replaces with
            // the handle's default.
            if (name == "readTimeout") d->readTimeoutGiven = true;
        } else if (name == "parseTime" || name == "multiStatements") {
            auto b = ReadBool(v);
            if (!b) return Invalid("invalid bool value '" + v + "' for " + std::string(name));
            (name == "parseTime" ? d->parseTime : d->multiStatements) = *b;
        } else if (name == "tls") {
            // Ignoring it would connect in the clear where encryption was asked for.
            if (auto b = ReadBool(v)) d->tls = *b ? "true" : "false";
            else if (v == "skip-verify" || v == "preferred") d->tls = v;
            else return Invalid("invalid value / unknown config name: " + v);
        } else if (name == "loc") {
            if (!ValidZone(v)) return Invalid("unknown time zone '" + v + "' for loc");
            d->loc = v;
        }
        // Every other name is ignored.
    }
    return {};
}

}  // namespace

// Adds up number-and-unit pairs in nanoseconds: "1m30s" is 1 * 60e9 + 30 * 1e9 = 90e9. One sign is
// allowed, in front, and counts for the whole sum. On failure *out is left as it was.
bool ParseDuration(std::string_view s, std::chrono::nanoseconds* out) {
    if (s.empty()) return false;
    bool neg = false;
    if (s[0] == '-' || s[0] == '+') { neg = s[0] == '-'; s.remove_prefix(1); }
    if (s == "0") { *out = std::chrono::nanoseconds(0); return true; }
    // A lone sign ends here; otherwise the loop below would not run and the result would be zero.
    if (s.empty()) return false;
    long double total = 0;
    while (!s.empty()) {
        size_t i = 0;
        long double num = 0, scale = 1;
        bool digits = false;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) { num = num * 10 + (s[i] - '0'); ++i; digits = true; }
        if (i < s.size() && s[i] == '.') {
            ++i;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) { scale /= 10; num += (s[i] - '0') * scale; ++i; digits = true; }
        }
        if (!digits) return false;
        // The unit runs to the next digit or '.'. It comes out empty for "5" or "1..5s" and then
        // matches none of the names below.
        size_t u = i;
        while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
        std::string_view unit = s.substr(i, u - i);
        long double mult;
        if (unit == "ns") mult = 1;
        else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3;
        else if (unit == "ms") mult = 1e6;
        else if (unit == "s") mult = 1e9;
        else if (unit == "m") mult = 60e9;
        else if (unit == "h") mult = 3600e9;
        else return false;
        total += num * mult;
        // Tested on each round, ahead of the cast: int64_t ends near 9.223e18, and converting a
        // larger floating value is undefined.
        if (total > 9.2e18L) return false;
        s.remove_prefix(u);
    }
    *out = std::chrono::nanoseconds(static_cast<int64_t>(neg ? -total : total));
    return true;
}

Error ParseDsn(std::string_view s, Dsn* out) {
    Dsn d;
    Split p = Locate(s);
    if (p.slash == std::string_view::npos) return Invalid("missing the slash before the database name");
    size_t netStart = 0;
    if (p.at != std::string_view::npos) {
        d.user = std::string(s.substr(0, p.colon == std::string_view::npos ? p.at : p.colon));
        if (p.colon != std::string_view::npos) d.password = std::string(s.substr(p.colon + 1, p.at - p.colon - 1));
        netStart = p.at + 1;
    }
    std::string_view netPart = s.substr(netStart, p.slash - netStart);
    size_t paren = netPart.find('(');
    if (paren != std::string_view::npos) {
        if (netPart.back() != ')') return Invalid("the network address is not terminated (missing closing bracket)");
        // For "tcp(h:1)" paren is 3 and the size 8, so 8 - 3 - 2 = 3 characters remain: "h:1".
        d.addr = std::string(netPart.substr(paren + 1, netPart.size() - paren - 2));
        netPart = netPart.substr(0, paren);
    } else if (netPart.find(')') != std::string_view::npos) {
        return Invalid("unbalanced bracket in the network address");
    }
    if (!netPart.empty()) d.net = std::string(netPart);

    std::string_view rest = s.substr(p.slash + 1);
    size_t q = rest.find('?');
    d.dbName = std::string(rest.substr(0, q));
    if (q != std::string_view::npos) {
        if (Error e = ParseParams(rest.substr(q + 1), &d)) return e;
    }

    if (d.net == "tcp") {
        if (d.addr.empty()) d.addr = "127.0.0.1:3306";
        // host:port, [v6]:port, or a host alone (default port)
        std::string host = d.addr, port;
        if (!host.empty() && host.front() == '[') {
            size_t close = host.find(']');
            if (close == std::string::npos) return Invalid("bad IPv6 address '" + d.addr + "'");
            if (close + 1 < host.size()) {
                if (host[close + 1] != ':') return Invalid("bad address '" + d.addr + "'");
                port = host.substr(close + 2);
            }
            host = host.substr(1, close - 1);
        } else {
            size_t colon = host.rfind(':');
            if (colon != std::string::npos) {
                if (host.find(':') != colon) return Invalid("IPv6 address without brackets '" + d.addr + "'");
                port = host.substr(colon + 1);
                host = host.substr(0, colon);
            }
        }
        if (host.empty()) host = "127.0.0.1";
        // A colon with nothing after it, as in "h:", is an error, while "h" alone keeps 3306. The
        // length and digit tests come before std::stoul, which would throw on text it cannot read
        // or a number too large.
        if (!port.empty() || d.addr.back() == ':') {
            if (port.empty() || port.size() > 5 ||
                port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535)
                return Invalid("bad port in '" + d.addr + "'");
            d.port = unsigned(std::stoul(port));
        }
        d.host = host;
    } else if (d.net == "unix") {
        if (d.addr.empty()) d.addr = "/tmp/mysql.sock";
    } else if (p.at == std::string_view::npos && d.net.find(':') != std::string::npos) {
        // Most likely "user:password" whose '@' comes after a '/' in the password: not echoed.
        return Invalid("unknown network before the database name (no '@' after a user and password?)");
    } else {
        return Invalid("unknown network '" + d.net + "'");
    }
    // The client library would sign in as the system's login user instead of an empty name.
    if (d.user.empty()) return Invalid("no user name");
    *out = std::move(d);
    return {};
}

std::string MaskDsn(std::string_view s) {
    Split p = Locate(s);
    if (p.at == std::string_view::npos) {
        // No '@' before the last '/': that slash may sit in the password of a string that lacks
        // its database name, so the last '@' of all ends the user part.
        p.at = s.rfind('@');
        if (p.at != std::string_view::npos) p.colon = s.substr(0, p.at).find(':');
    }
    // Without both marks no password can be located and the text is returned as it is; an empty
    // password, as in "u:@tcp(h)/x", is still masked.
    if (p.at == std::string_view::npos || p.colon == std::string_view::npos) return std::string(s);
    std::string out(s.substr(0, p.colon + 1));
    out += "***";
    out += s.substr(p.at);
    return out;
}

}  // namespace mysqlUtil
