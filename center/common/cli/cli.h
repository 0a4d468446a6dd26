// The command line both programs share: where config.yaml is, checking it without starting,
// the version, the help text, and each program's own commands.
#pragma once

#include <string>
#include <vector>

namespace cli {

/// An option of a command: "--name", or "--name VALUE" when value names the value.
struct Option {
    const char* name;
    const char* value;  // nullptr: a flag
    const char* help;
};

/// A command besides serving, as in `quistel replay FILE...`.
struct Command {
    const char* name;
    const char* operands;  // shown after the name in the usage line, e.g. "FILE..."; nullptr: none
    int minOperands;       // operands at least (0 when none are taken)
    bool manyOperands;     // more than minOperands allowed
    std::vector<Option> options;
    const char* help;
};

struct Program {
    const char* name;
    const char* summary;
    std::vector<Command> commands;
};

struct Parsed {
    std::string configPath = "config.yaml";
    bool checkConfig = false;
    bool connect = false;
    bool version = false;
    bool help = false;
    std::string command;                   // empty: serve
    std::vector<std::string> operands;     // the command's operands, in order
    std::vector<std::pair<std::string, std::string>> commandOptions;  // name ("--queue"), value ("" for a flag)

    bool Has(const std::string& option) const;
    /// The value of the last occurrence of option; empty when absent.
    std::string Value(const std::string& option) const;
};

/// Parses argv. An unknown option, a missing value or a misplaced operand: the reason and the
/// usage line on standard error, and the process ends with status 2.
Parsed Parse(const Program& program, int argc, char** argv);

/// Parse without ending the process: the reason when the line is refused.
std::string TryParse(const Program& program, const std::vector<std::string>& args, Parsed& out);

/// "usage: <program> [--config PATH] …" without a line end.
std::string Usage(const Program& program);

/// The --help text: usage, the options and the commands.
std::string Help(const Program& program);

/// The --version line: "<program> <version> (<build type>)".
std::string VersionLine(const Program& program);

}  // namespace cli
