// The table of settings against the places that describe it: the example file, the generated
// documentation and the man pages. UPDATE_GENERATED=1 rewrites the generated ones.
#include "center/common/configsYaml/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "center/common/configsYaml/decode.h"

namespace configYaml {
namespace {

std::string source(const std::string& relative) { return std::string(SOURCE_DIR) + "/" + relative; }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool updating() {
    const char* v = std::getenv("UPDATE_GENERATED");
    return v && std::string(v) == "1";
}

// Compares a generated file (or the part of it between two marker lines) with what the table
// renders; rewrites it when asked to.
void expectGenerated(const std::string& relative, const std::string& rendered, const std::string& begin = "",
                     const std::string& end = "") {
    const std::string path = source(relative);
    const std::string text = readFile(path);
    std::string want = rendered;
    if (!begin.empty()) {
        size_t b = text.find(begin + "\n"), e = text.find(end + "\n");
        ASSERT_TRUE(b != std::string::npos && e != std::string::npos && b < e) << relative << ": markers missing";
        want = text.substr(0, b + begin.size() + 1) + rendered + text.substr(e);
    }
    if (updating() && text != want) {
        std::ofstream(path, std::ios::binary) << want;
        return;
    }
    EXPECT_EQ(text, want) << relative << " is out of date: cmake --build build --target update-docs";
}

TEST(Settings, ExampleFileHasEveryKeyWithItsDocLine) {
    std::istringstream in(readFile(source("scripts/config.example.yaml")));
    const std::regex keyLine("^( *)([a-z_]+):(.*)$");
    std::vector<std::string> stack;  // the sections open at each depth under root
    std::vector<std::string> comments;
    std::map<std::string, std::vector<std::string>> found;  // key -> the comment lines above it
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos && line[first] == '#') {
            comments.push_back(line.substr(first));
            continue;
        }
        if (!std::regex_match(line, m, keyLine)) {
            comments.clear();
            continue;
        }
        const size_t depth = m[1].length() / 2;
        if (depth == 0) {  // root:
            stack.clear();
            comments.clear();
            continue;
        }
        stack.resize(depth - 1);
        std::string path;
        for (const std::string& s : stack) path += s + ".";
        path += m[2].str();
        std::string value = m[3].str();
        if (value.find_first_not_of(' ') == std::string::npos) {
            stack.push_back(m[2].str());  // a section
        } else {
            found[path] = comments;
        }
        comments.clear();
    }
    std::set<std::string> keys;
    for (const Setting& s : Settings()) {
        keys.insert(s.key);
        auto it = found.find(s.key);
        if (it == found.end()) {
            ADD_FAILURE() << s.key << ": missing from scripts/config.example.yaml";
            continue;
        }
        const std::string doc = std::string("# ") + s.doc;
        bool has = false;
        for (const std::string& c : it->second) has = has || c == doc;
        EXPECT_TRUE(has) << s.key << ": scripts/config.example.yaml lacks its doc line right above it:\n" << doc;
    }
    for (const auto& [key, comments] : found)
        EXPECT_TRUE(keys.count(key)) << key << ": in scripts/config.example.yaml but not in the table of settings";
}

TEST(Settings, GeneratedDocumentationIsCurrent) {
    expectGenerated("docs/configuration.md", RenderMarkdown(), "<!-- settings table: generated, begin -->",
                    "<!-- settings table: end -->");
    const std::string begin = ".\\\" settings: generated from the table of settings, begin";
    const std::string end = ".\\\" settings: end";
    expectGenerated("packaging/man/velmora.8", RenderManSettings(Service::Velmora), begin, end);
    expectGenerated("packaging/man/quistel.8", RenderManSettings(Service::Quistel), begin, end);
}

// Each row decodes the key it names: a value of the wrong type is refused under the row's own
// path and nothing is set.
TEST(Settings, EveryRowDecodesItsOwnKey) {
    std::set<std::string> seen;
    for (const Setting& s : Settings()) {
        EXPECT_TRUE(seen.insert(s.key).second) << s.key << ": twice in the table";
        std::string key = s.key, yaml = "root:\n", indent = "  ";
        for (size_t dot; (dot = key.find('.')) != std::string::npos; key = key.substr(dot + 1)) {
            yaml += indent + key.substr(0, dot) + ":\n";
            indent += "  ";
        }
        const bool list = s.type == Type::IntList || s.type == Type::TextList;
        yaml += indent + key + (list ? ": x\n" : ": {a: 1}\n");
        Config c;
        errorUtil::Error err = Unmarshal(yaml, c);
        EXPECT_NE(err.Text().find(std::string("(root.") + s.key + ")"), std::string::npos) << s.key << ": " << err.Text();
    }
}

TEST(Settings, RangesRefuseWhatLiesOutside) {
    struct Case {
        std::string yaml;
        Service service;
        std::string message;  // empty: accepted
    };
    const Case cases[] = {
        {"root:\n  mq_prefetch: 65535\n", Service::Quistel, ""},
        {"root:\n  mq_prefetch: 65536\n", Service::Quistel, "mq_prefetch: 65536 is out of range; give 0 to 65535 (0: 256)"},
        {"root:\n  mq_prefetch: -1\n", Service::Velmora, ""},  // not velmora's key
        {"root:\n  max_body_bytes: -5\n", Service::Velmora,
         "max_body_bytes: -5 is negative; give the largest request body in bytes (0: 1 MiB)"},
        {"root:\n  shutdown_grace_seconds: 0\n", Service::Both, ""},
    };
    for (const Case& c : cases) {
        Config config;
        ASSERT_FALSE(Unmarshal(c.yaml, config)) << c.yaml;
        EXPECT_EQ(CheckRanges(config.Root, c.service).Text(), c.message) << c.yaml;
    }
}

}  // namespace
}  // namespace configYaml
