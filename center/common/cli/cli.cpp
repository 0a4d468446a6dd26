#include "center/common/cli/cli.h"

#include <cstdio>
#include <cstdlib>

#ifndef VELMORA_QUISTEL_VERSION
#define VELMORA_QUISTEL_VERSION "unknown"
#endif
#ifndef VELMORA_QUISTEL_BUILD_TYPE
#define VELMORA_QUISTEL_BUILD_TYPE "unknown"
#endif

namespace cli {
namespace {

struct Global {
    const char* name;
    const char* value;
    const char* help;
};

const Global kGlobals[] = {
    {"--config", "PATH", "read PATH instead of ./config.yaml; LOG/ and ErrSql/ stay in the working directory"},
    {"--check-config", nullptr,
     "run every start-up check that needs no connection, print \"<file>: ok\" or the lines start-up would print, "
     "exit 0 or 1"},
    {"--connect", nullptr,
     "with --check-config: also open each configured database and Redis (quistel: and the broker); name each that fails, exit 1"},
    {"--version", nullptr, "print the program, its version and build type"},
    {"--help", nullptr, "print this text"},
};

const Command* findCommand(const Program& p, const std::string& name) {
    for (const Command& c : p.commands)
        if (name == c.name) return &c;
    return nullptr;
}

const Option* findOption(const Command* c, const std::string& name) {
    if (!c) return nullptr;
    for (const Option& o : c->options)
        if (name == o.name) return &o;
    return nullptr;
}

std::string commandUsage(const Command& c) {
    std::string s = c.name;
    if (c.operands) s += std::string(" ") + c.operands;
    for (const Option& o : c.options) s += std::string(" [") + o.name + (o.value ? std::string(" ") + o.value : "") + "]";
    return s;
}

}  // namespace

bool Parsed::Has(const std::string& option) const {
    for (const auto& [name, value] : commandOptions)
        if (name == option) return true;
    return false;
}

std::string Parsed::Value(const std::string& option) const {
    std::string v;
    for (const auto& [name, value] : commandOptions)
        if (name == option) v = value;
    return v;
}

std::string Usage(const Program& p) {
    std::string s = std::string("usage: ") + p.name + " [--config PATH] [--check-config [--connect]] [--version] [--help]";
    for (const Command& c : p.commands) s += "\n       " + std::string(p.name) + " [--config PATH] " + commandUsage(c);
    return s;
}

std::string Help(const Program& p) {
    std::string s = std::string(p.name) + ": " + p.summary + "\n\n" + Usage(p) + "\n\nOptions:\n";
    auto row = [&s](const std::string& left, const char* help) {
        std::string l = "  " + left;
        if (l.size() < 22) l.resize(22, ' ');
        else l += "\n" + std::string(22, ' ');
        s += l + help + "\n";
    };
    for (const Global& g : kGlobals) row(std::string(g.name) + (g.value ? std::string(" ") + g.value : ""), g.help);
    if (!p.commands.empty()) s += "\nCommands:\n";
    for (const Command& c : p.commands) {
        row(commandUsage(c), c.help);
        for (const Option& o : c.options) row("  " + std::string(o.name) + (o.value ? std::string(" ") + o.value : ""), o.help);
    }
    s += "\nWithout a command the program serves until SIGTERM or SIGINT.\n";
    return s;
}

std::string VersionLine(const Program& p) {
    return std::string(p.name) + " " + VELMORA_QUISTEL_VERSION + " (" + VELMORA_QUISTEL_BUILD_TYPE + ")";
}

std::string TryParse(const Program& p, const std::vector<std::string>& args, Parsed& out) {
    out = Parsed{};
    const Command* command = nullptr;
    bool operandsOnly = false;  // after "--"
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (!operandsOnly && arg == "--") {
            operandsOnly = true;
            continue;
        }
        if (!operandsOnly && arg.size() > 1 && arg[0] == '-') {
            std::string name = arg, value;
            bool inlineValue = false;
            if (auto eq = arg.find('='); arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
                name = arg.substr(0, eq), value = arg.substr(eq + 1), inlineValue = true;
            }
            if (name == "-h") name = "--help";
            const Global* global = nullptr;
            for (const Global& g : kGlobals)
                if (name == g.name) global = &g;
            const Option* own = findOption(command, name);
            const char* wantsValue = global ? global->value : own ? own->value : nullptr;
            if (!global && !own) return "unknown option " + name;
            if (wantsValue && !inlineValue) {
                if (i + 1 >= args.size()) return name + " needs a value (" + wantsValue + ")";
                value = args[++i];
            } else if (!wantsValue && inlineValue) {
                return name + " takes no value";
            }
            if (global) {
                if (name == "--config") {
                    if (value.empty()) return "--config needs a value (PATH)";
                    out.configPath = value;
                } else if (name == "--check-config") out.checkConfig = true;
                else if (name == "--connect") out.connect = true;
                else if (name == "--version") out.version = true;
                else if (name == "--help") out.help = true;
            } else {
                out.commandOptions.emplace_back(name, value);
            }
            continue;
        }
        if (!command) {
            command = findCommand(p, arg);
            if (!command) return "unknown command " + arg;
            out.command = arg;
            continue;
        }
        out.operands.push_back(arg);
    }
    if (out.help || out.version) return {};
    if (out.connect && !out.checkConfig) return "--connect goes with --check-config";
    if (out.checkConfig && command) return std::string("--check-config takes no command (") + command->name + ")";
    if (command) {
        int n = int(out.operands.size());
        if (n < command->minOperands)
            return std::string(command->name) + " needs " + (command->operands ? command->operands : "operands");
        if (n > command->minOperands && !command->manyOperands)
            return std::string(command->name) + " takes no operand " + out.operands[size_t(command->minOperands)];
    }
    return {};
}

Parsed Parse(const Program& p, int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Parsed out;
    if (std::string why = TryParse(p, args, out); !why.empty()) {
        std::fprintf(stderr, "%s: %s\n%s\n", p.name, why.c_str(), Usage(p).c_str());
        std::exit(2);
    }
    if (out.help) {
        std::fputs(Help(p).c_str(), stdout);
        std::exit(0);
    }
    if (out.version) {
        std::printf("%s\n", VersionLine(p).c_str());
        std::exit(0);
    }
    return out;
}

}  // namespace cli
