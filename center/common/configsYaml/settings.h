// The table of settings: one row per key of config.yaml. A row drives the key's decoding, the
// default a zero value stands for, the range checked at start-up, and the generated documentation
// (docs/configuration.md, the man pages). Adding a setting: a field in config.h and a row in
// settings.cpp; then `cmake --build build --target update-docs` and its line in
// scripts/config.example.yaml (the test Settings.* says what is missing).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "center/common/configsYaml/config.h"
#include "tessel/errorUtil/error.h"

namespace configYaml {

enum class Type { Bool, Int, Text, IntList, TextList };

/// Which service acts on a key; None: accepted (and maybe published) but read by neither.
enum class Service { None, Velmora, Quistel, Both };

/// Where a key's decoded value goes in the record.
using Field = void* (*)(Root&);
#define CONFIG_FIELD(member) [](::configYaml::Root& r) -> void* { return &r.member; }

struct Setting {
    const char* key;   // path under root, "." between levels
    Type type;
    Field field;
    Service service;
    const char* doc;   // one line, also the key's comment in scripts/config.example.yaml
    // Int: the value an absent key or 0 stands for; Text: the value "" stands for.
    bool hasDefault = false;
    int64_t intDefault = 0;
    const char* textDefault = "";
    const char* defaultNote = nullptr;  // how the documentation writes the default ("1 MiB")
    // Int: the accepted range, checked at start-up; rangeHint ends the refusal.
    bool hasRange = false;
    int64_t min = std::numeric_limits<int64_t>::min();
    int64_t max = std::numeric_limits<int64_t>::max();
    const char* rangeHint = nullptr;

    constexpr Setting Default(int64_t v, const char* note = nullptr) const {
        Setting s = *this;
        s.hasDefault = true, s.intDefault = v, s.defaultNote = note;
        return s;
    }
    constexpr Setting Default(const char* v) const {
        Setting s = *this;
        s.hasDefault = true, s.textDefault = v;
        return s;
    }
    constexpr Setting Range(int64_t lo, int64_t hi, const char* hint) const {
        Setting s = *this;
        s.hasRange = true, s.min = lo, s.max = hi, s.rangeHint = hint;
        return s;
    }
};

/// Every key, in decoding order.
const std::vector<Setting>& Settings();
/// The row of key; throws std::out_of_range for a key the table lacks.
const Setting& FindSetting(const std::string& key);

/// The default of an Int or Text row.
int64_t IntDefault(const std::string& key);
const char* TextDefault(const std::string& key);

/// The first Int setting of the service (exactly that service, not Both unless asked for) whose
/// value lies outside its range: "<key>: <v> is negative; <hint>" when only 0 and up is allowed,
/// else "<key>: <v> is out of range; <hint>". Nothing when all lie inside.
errorUtil::Error CheckRanges(const Root& root, Service service);

/// The section of config.yaml a path names and the record type its decoding errors name.
struct Section {
    const char* path;      // under root; "" is root itself
    const char* typeName;  // "configYaml.DBConfig"
};
const std::vector<Section>& Sections();

// The generated documentation.
/// The table of docs/configuration.md (between its markers), one line per key.
std::string RenderMarkdown();
/// The settings part of the man page of service (its own keys and those of both), roff.
std::string RenderManSettings(Service service);

}  // namespace configYaml
