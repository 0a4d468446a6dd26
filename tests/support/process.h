// A child program run for a test: own process group, standard input from /dev/null,
// standard output and error captured to files, killed when the object goes away.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/wait.h"

namespace support {

struct ExitStatus {
    bool exited = false;  // ended by exit(); code is valid
    int code = -1;
    int signal = 0;       // ended by this signal when not exited
    bool Exited(int c) const { return exited && code == c; }
    std::string Text() const;  // "exit 1", "signal 9"
};

struct SpawnOptions {
    std::string program{};  // path, or a name looked up in PATH
    std::vector<std::string> args{};
    std::vector<std::pair<std::string, std::string>> env{};  // added to (or replacing in) this process's env
    std::filesystem::path cwd{};      // empty: this process's working directory
    std::filesystem::path outputDir{};  // where <name>.stdout/.stderr go; empty: cwd
    std::string name{};               // stem of the output files; empty: the program's file name
};

class Process {
public:
    // Throws std::runtime_error when the program cannot be started.
    static Process Spawn(const SpawnOptions& options);
    // program with dir as its working directory, its output files there too.
    static Process SpawnIn(const std::string& program, const std::filesystem::path& dir,
                           std::vector<std::pair<std::string, std::string>> env = {});
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t Pid() const { return pid_; }
    const std::filesystem::path& StdoutPath() const { return stdoutPath_; }
    const std::filesystem::path& StderrPath() const { return stderrPath_; }
    std::string Stdout() const;
    std::string Stderr() const;
    std::string Output() const { return Stdout() + Stderr(); }

    bool Running();
    // Until text shows in standard output or error; false on time-out or when the program
    // ended without writing it.
    bool WaitForOutput(std::string_view text, Duration timeout);
    // Until 127.0.0.1:port accepts; false on time-out or when the program ended first.
    bool WaitForPort(uint16_t port, Duration timeout);
    // The exit status once the program has ended, nothing on time-out.
    std::optional<ExitStatus> Wait(Duration timeout);
    // Signal to the program's whole process group.
    void Signal(int sig);
    // SIGKILL to the group, then the status.
    ExitStatus Kill();
    // SIGTERM, up to grace for the program to end, then SIGKILL.
    ExitStatus Stop(Duration grace = Duration(5000));

private:
    Process() = default;
    bool Reap(bool block);

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    std::filesystem::path stdoutPath_, stderrPath_;
};

}  // namespace support
