#include "center/common/configsYaml/decode.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <optional>
#include <set>
#include <yaml-cpp/yaml.h>

#include "center/common/configsYaml/settings.h"
#include "tessel/jsonUtil/utf8.h"

namespace configYaml {

namespace {

// Walks the node tree with the key path at hand, so every type error names its key.
// Type rules follow YAML 1.1 as the configuration files were written for it: plain
// scalars resolve to bool/int/float/null, quoted or !!str-tagged scalars are text.
class Decoder {
public:
    std::vector<std::string> errors;

    void Struct(const YAML::Node& n, const std::string& path, const char* typeName,
                const std::function<void(const YAML::Node&)>& fields) {
        if (!present(n)) return;
        if (!n.IsMap()) return fail(n, path, typeName);
        fields(n);
    }

    void Int(const YAML::Node& parent, const std::string& path, const char* key, int64_t& out) {
        YAML::Node n = parent[key];
        if (!present(n)) return;
        IntValue(n, path + "." + key, out);
    }

    void Bool(const YAML::Node& parent, const std::string& path, const char* key, bool& out) {
        YAML::Node n = parent[key];
        if (!present(n)) return;
        if (!n.IsScalar() || isText(n)) return fail(n, path + "." + key, "bool");
        if (auto b = boolWord(n.Scalar())) out = *b;
        else fail(n, path + "." + key, "bool");
    }

    void Text(const YAML::Node& parent, const std::string& path, const char* key, std::string& out) {
        YAML::Node n = parent[key];
        if (!present(n)) return;
        if (!n.IsScalar()) return fail(n, path + "." + key, "string");
        out = n.Scalar();
    }

    void IntList(const YAML::Node& parent, const std::string& path, const char* key, std::vector<int64_t>& out) {
        YAML::Node n = parent[key];
        if (!present(n)) return;
        std::string p = path + "." + key;
        if (!n.IsSequence()) return fail(n, p, "[]int64");
        out.assign(n.size(), 0);
        for (size_t i = 0; i < n.size(); ++i) {
            YAML::Node e = n[i];
            if (present(e)) IntValue(e, p + "[" + std::to_string(i) + "]", out[i]);
        }
    }

    void TextList(const YAML::Node& parent, const std::string& path, const char* key, std::vector<std::string>& out) {
        YAML::Node n = parent[key];
        if (!present(n)) return;
        std::string p = path + "." + key;
        if (!n.IsSequence()) return fail(n, p, "[]string");
        out.assign(n.size(), std::string());
        for (size_t i = 0; i < n.size(); ++i) {
            YAML::Node e = n[i];
            if (!present(e)) continue;
            if (!e.IsScalar()) fail(e, p + "[" + std::to_string(i) + "]", "string");
            else out[i] = e.Scalar();
        }
    }

private:
    // Absent keys and explicit nulls keep the zero value.
    static bool present(const YAML::Node& n) { return n.IsDefined() && !n.IsNull(); }

    static bool isText(const YAML::Node& n) { return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str"; }

    // The YAML 1.1 spellings of true and false.
    static std::optional<bool> boolWord(const std::string& s) {
        static const char* const yes[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
        static const char* const no[] = {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
        for (const char* w : yes) if (s == w) return true;
        for (const char* w : no) if (s == w) return false;
        return std::nullopt;
    }

    void IntValue(const YAML::Node& n, const std::string& path, int64_t& out) {
        if (!n.IsScalar() || isText(n) || !parseInt(n.Scalar(), out)) fail(n, path, "int64");
    }

    // YAML 1.1 integers: sign, underscores, 0x / 0o / 0b prefixes and leading-zero octal.
    static bool parseInt(const std::string& raw, int64_t& out) {
        std::string s;
        for (char c : raw) if (c != '_') s += c;
        size_t i = 0;
        bool neg = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
        int base = 10;
        if (s.compare(i, 2, "0x") == 0) base = 16, i += 2;
        else if (s.compare(i, 2, "0o") == 0) base = 8, i += 2;
        else if (s.compare(i, 2, "0b") == 0) base = 2, i += 2;
        else if (s.size() - i > 1 && s[i] == '0') base = 8, i += 1;
        if (i >= s.size()) return false;
        uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
        uint64_t v = 0;
        for (; i < s.size(); ++i) {
            char c = s[i];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
            if (d >= base) return false;
            if (v > (limit - uint64_t(d)) / uint64_t(base)) return false;
            v = v * uint64_t(base) + uint64_t(d);
        }
        out = neg ? int64_t(0 - v) : int64_t(v);
        return true;
    }

    static std::string describe(const YAML::Node& n) {
        if (n.IsMap()) return "!!map";
        if (n.IsSequence()) return "!!seq";
        std::string kind = "!!str";
        if (!isText(n)) {
            const std::string& s = n.Scalar();
            char* end = nullptr;
            errno = 0;
            std::strtod(s.c_str(), &end);
            int64_t ignored;
            if (parseInt(s, ignored)) kind = "!!int";
            else if (boolWord(s)) kind = "!!bool";
            else if (!s.empty() && end && *end == '\0') kind = "!!float";
        }
        return kind + " `" + n.Scalar() + "`";
    }

    void fail(const YAML::Node& n, const std::string& path, const char* typeName) {
        errors.push_back("line " + std::to_string(n.Mark().line + 1) + ": cannot unmarshal " + describe(n) +
                         " into " + typeName + " (" + path + ")");
    }
};

// One walk over the whole document before it is decoded. The reader keeps aliases as shared
// nodes and "<<" as an ordinary key, so this walk does what a YAML 1.1 reader does itself:
// - a key repeated in a mapping is an error (the reader would silently keep the first);
// - merge keys ("<<: *base", or a list of such) fold the named mappings in, keys written
//   in the mapping itself first, then earlier sources before later ones;
// - an alias inside the node it names would loop forever, and aliases of aliases can
//   multiply a small file into billions of nodes: both are errors.
class Expander {
public:
    explicit Expander(std::vector<std::string>& errors) : errors_(errors) {}

    // False once the walk had to stop.
    bool Walk(YAML::Node n) {
        if (!n.IsMap() && !n.IsSequence()) return true;
        if (++visits_ > kMaxVisits) return stop("document contains excessive aliasing");
        for (const YAML::Node& open : path_) {
            if (open.is(n)) return stop(line(n) + "anchor value contains itself");
        }
        path_.push_back(n);
        bool ok = n.IsSequence() ? walkSequence(n) : walkMap(n);
        path_.pop_back();
        return ok;
    }

private:
    static constexpr size_t kMaxVisits = 10000;  // mappings and lists; a real file has a few dozen

    static std::string line(const YAML::Node& n) { return "line " + std::to_string(n.Mark().line + 1) + ": "; }
    static bool isMergeKey(const YAML::Node& k) { return k.IsScalar() && k.Tag() == "?" && k.Scalar() == "<<"; }

    bool stop(const std::string& msg) {
        errors_.push_back(msg);
        return false;
    }

    bool walkSequence(YAML::Node n) {
        for (YAML::Node e : n) {
            if (!Walk(e)) return false;
        }
        return true;
    }

    bool walkMap(YAML::Node n) {
        std::set<std::string> seen;
        bool merge = false;
        YAML::Node mergeKey, mergeValue;
        for (const auto& kv : n) {
            if (kv.first.IsScalar() && !seen.insert(kv.first.Scalar()).second) {
                errors_.push_back(line(kv.first) + "key \"" + kv.first.Scalar() + "\" already set in map");
            }
            if (isMergeKey(kv.first)) merge = true, mergeKey = kv.first, mergeValue = kv.second;
            if (!Walk(kv.second)) return false;
        }
        if (!merge) return true;
        std::vector<YAML::Node> sources;
        if (mergeValue.IsMap()) {
            sources.push_back(mergeValue);
        } else if (mergeValue.IsSequence()) {
            for (const YAML::Node& e : mergeValue) {
                if (!e.IsMap()) return stop(line(e) + "map merge requires map or sequence of maps as the value");
                sources.push_back(e);
            }
        } else {
            return stop(line(mergeValue) + "map merge requires map or sequence of maps as the value");
        }
        n.remove(mergeKey);
        seen.erase("<<");
        for (const YAML::Node& src : sources) {
            for (const auto& kv : src) {
                if (kv.first.IsScalar() && seen.insert(kv.first.Scalar()).second) n[kv.first] = kv.second;
            }
        }
        return true;
    }

    std::vector<std::string>& errors_;
    std::vector<YAML::Node> path_;
    size_t visits_ = 0;
};

// A YAML stream is Unicode text without control characters; the reader itself takes any bytes,
// and a stray byte would otherwise reach a connection string or a queue name (a NUL cuts it short).
// Files with a UTF-16 or UTF-32 byte-order mark are decoded by the reader and not checked here.
errorUtil::Error checkCharacters(const std::string& text) {
    auto starts = [&text](std::string_view bom) { return std::string_view(text).substr(0, bom.size()) == bom; };
    if (starts("\xFF\xFE") || starts("\xFE\xFF") || starts(std::string_view("\0\0\xFE\xFF", 4))) return {};
    int line = 1;
    for (size_t i = 0; i < text.size();) {
        const auto c = uint8_t(text[i]);
        const size_t n = jsonUtil::ValidRuneLen(text, i);
        auto fail = [line](const char* what) {
            return errorUtil::Error::Invalid("yaml: line " + std::to_string(line) + ": " + what);
        };
        if (n == 0) return fail("invalid UTF-8 byte sequence");
        // Allowed: tab, line ends, printable ASCII, NEL, and the rest of Unicode but for
        // C1 controls and U+FFFE, U+FFFF.
        const bool control = (n == 1 && c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F ||
                             (n == 2 && c == 0xC2 && uint8_t(text[i + 1]) < 0xA0 && uint8_t(text[i + 1]) != 0x85) ||
                             (n == 3 && c == 0xEF && uint8_t(text[i + 1]) == 0xBF && uint8_t(text[i + 2]) >= 0xBE);
        if (control) return fail("control characters are not allowed");
        if (c == '\n') ++line;
        i += n;
    }
    return {};
}

const char* sectionType(const std::string& path) {
    for (const Section& s : Sections())
        if (path == s.path) return s.typeName;
    throw std::logic_error("settings table: no section " + path);
}

// Every row of the table, in its order. A section (a mapping between root and a key) is looked
// at once, when its first key comes: absent, it leaves its keys at zero; not a mapping, it is
// named once and its keys are skipped.
void root(Decoder& d, const YAML::Node& n, Root& r) {
    std::map<std::string, std::optional<YAML::Node>> sections{{"", n}};
    std::function<std::optional<YAML::Node>(const std::string&)> section = [&](const std::string& path) {
        if (auto it = sections.find(path); it != sections.end()) return it->second;
        const size_t dot = path.rfind('.');
        std::optional<YAML::Node> parent = section(dot == std::string::npos ? "" : path.substr(0, dot));
        std::optional<YAML::Node> found;
        if (parent) {
            const YAML::Node& p = *parent;
            const std::string key = dot == std::string::npos ? path : path.substr(dot + 1);
            d.Struct(p[key], "root." + path, sectionType(path), [&](const YAML::Node& m) { found = m; });
        }
        sections.emplace(path, found);
        return found;
    };
    for (const Setting& s : Settings()) {
        const std::string key = s.key;
        const size_t dot = key.rfind('.');
        const std::string parentPath = dot == std::string::npos ? "" : key.substr(0, dot);
        const std::string leaf = dot == std::string::npos ? key : key.substr(dot + 1);
        std::optional<YAML::Node> parent = section(parentPath);
        if (!parent) continue;
        const std::string path = parentPath.empty() ? "root" : "root." + parentPath;
        void* f = s.field(r);
        switch (s.type) {
            case Type::Bool: d.Bool(*parent, path, leaf.c_str(), *static_cast<bool*>(f)); break;
            case Type::Int: d.Int(*parent, path, leaf.c_str(), *static_cast<int64_t*>(f)); break;
            case Type::Text: d.Text(*parent, path, leaf.c_str(), *static_cast<std::string*>(f)); break;
            case Type::IntList: d.IntList(*parent, path, leaf.c_str(), *static_cast<std::vector<int64_t>*>(f)); break;
            case Type::TextList:
                d.TextList(*parent, path, leaf.c_str(), *static_cast<std::vector<std::string>*>(f));
                break;
        }
    }
}

}  // namespace

errorUtil::Error Unmarshal(const std::string& text, Config& out) {
    if (auto err = checkCharacters(text)) return err;
    YAML::Node doc;
    try {
        doc = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        return errorUtil::Error::Invalid(std::string("yaml: ") + e.what());
    }
    Config c;
    Decoder d;
    try {
        if (Expander(d.errors).Walk(doc)) {
            d.Struct(doc, "(document)", "configYaml.Config", [&](const YAML::Node& n) {
                d.Struct(n["root"], "root", "configYaml.Root", [&](const YAML::Node& r) { root(d, r, c.Root); });
            });
        }
    } catch (const YAML::Exception& e) {
        d.errors.push_back(e.what());
    }
    if (!d.errors.empty()) {
        std::string msg = "yaml: unmarshal errors: ";
        for (size_t i = 0; i < d.errors.size(); ++i) msg += (i ? "; " : "") + d.errors[i];
        return errorUtil::Error::Invalid(msg);
    }
    out = std::move(c);
    return {};
}

}  // namespace configYaml
