/*
 * Starts child programs with posix_spawn, each in a process group of its own and with its output
 * in files, then follows them by polling. The Process that Spawn returns owns the pid, and its
 * destructor kills a child whose end has not been collected. Reap is the one place that collects
 * the exit status and stores it in status_; Running, Wait and Kill go through it. WaitForOutput
 * and WaitForPort also watch Running, so they give up early when the child ends.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>

#include "tests/support/files.h"

extern char** environ;

namespace support {

std::string ExitStatus::Text() const {
    return exited ? "exit " + std::to_string(code) : "signal " + std::to_string(signal);
}

namespace {

// Starts from this process's environment; a name in extra replaces the inherited value, and the
// last of several equal names wins.
std::vector<std::string> mergedEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// The pointers lead into v's strings, so v must outlive the result and stay unchanged. The closing
// nullptr is the end mark that the spawn calls look for.
std::vector<char*> cStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Frees both spawn objects when Spawn returns and also when it throws.
struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnResources() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnResources() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

Process Process::SpawnIn(const std::string& program, const std::filesystem::path& dir,
                         std::vector<std::pair<std::string, std::string>> env) {
    SpawnOptions o;
    o.program = program;
    o.cwd = dir;
    o.outputDir = dir;
    o.env = std::move(env);
    return Spawn(o);
}

Process Process::Spawn(const SpawnOptions& o) {
    namespace fs = std::filesystem;
    std::string program = o.program;
    // A relative path would be resolved after the change of directory.
    if (program.find('/') != std::string::npos) program = fs::absolute(program).string();
    // Directories are made absolute here, in the parent, so the child's own change of directory
    // cannot alter where its output goes.
    const fs::path cwd = o.cwd.empty() ? fs::current_path() : fs::absolute(o.cwd);
    const fs::path outDir = o.outputDir.empty() ? cwd : fs::absolute(o.outputDir);
    const std::string name = o.name.empty() ? fs::path(program).filename().string() : o.name;

    Process p;
    p.stdoutPath_ = outDir / (name + ".stdout");
    p.stderrPath_ = outDir / (name + ".stderr");

    SpawnResources r;
    // O_TRUNC drops the output of an earlier run under the same name; O_APPEND puts each write at
    // the file's current end.
    const int outFlags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND;
    posix_spawn_file_actions_addopen(&r.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&r.actions, 1, p.stdoutPath_.c_str(), outFlags, 0644);
    posix_spawn_file_actions_addopen(&r.actions, 2, p.stderrPath_.c_str(), outFlags, 0644);
    posix_spawn_file_actions_addchdir_np(&r.actions, cwd.c_str());

    // Own group so that Kill reaches grandchildren too; default signal handling and mask.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Group 0 means that the child's pid becomes its group id, which the kill(-pid_) calls below
    // depend on.
    posix_spawnattr_setpgroup(&r.attr, 0);
    posix_spawnattr_setsigmask(&r.attr, &none);
    posix_spawnattr_setsigdefault(&r.attr, &all);
    // posix_spawn ignores the attributes set above unless their flags are given.
    posix_spawnattr_setflags(&r.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), o.args.begin(), o.args.end());
    std::vector<std::string> envStore = mergedEnv(o.env);
    auto argv = cStrings(argStore);
    auto envp = cStrings(envStore);

    // A bare name such as "ls" is searched for in PATH; one with a slash is started as it stands.
    int rc = program.find('/') != std::string::npos
                 ? posix_spawn(&p.pid_, program.c_str(), &r.actions, &r.attr, argv.data(), envp.data())
                 : posix_spawnp(&p.pid_, program.c_str(), &r.actions, &r.attr, argv.data(), envp.data());
    // posix_spawn returns the error number itself. With pid_ at -1, the destructor that runs
    // during the throw signals nothing.
    if (rc != 0) {
        p.pid_ = -1;
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
    return p;
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // A child still held here would otherwise run on with no owner. The exchange below leaves
        // other with pid -1, so its destructor does nothing.
        if (pid_ > 0 && !status_) Kill();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        stdoutPath_ = std::move(other.stdoutPath_);
        stderrPath_ = std::move(other.stderrPath_);
    }
    return *this;
}

Process::~Process() {
    if (pid_ > 0 && !status_) Kill();
}

std::string Process::Stdout() const { return ReadFile(stdoutPath_); }
std::string Process::Stderr() const { return ReadFile(stderrPath_); }

bool Process::Reap(bool block) {
    // A child can be collected only once, so a later call must answer from the stored status.
    if (status_) return true;
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG, 0 means the child is still running; a negative result means there was nothing
    // to collect.
    if (r != pid_) return false;
    ExitStatus s;
    if (WIFEXITED(st)) {
        s.exited = true;
        s.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        s.signal = WTERMSIG(st);
    }
    status_ = s;
    return true;
}

bool Process::Running() { return pid_ > 0 && !Reap(false); }

bool Process::WaitForOutput(std::string_view text, Duration timeout) {
    auto has = [&] {
        return Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos;
    };
    bool ended = false;
    bool found = WaitUntil([&] { return has() || (ended = !Running()); }, timeout);
    // The child may write its last output after has() looked and before Running saw the end, so
    // the files are read once more.
    return found && (!ended || has());
}

bool Process::WaitForPort(uint16_t port, Duration timeout) {
    bool ended = false;
    bool ok = WaitUntil([&] { return PortAccepts(port) || (ended = !Running()); }, timeout);
    // The wait also succeeds when the child ends, and ended tells that apart from an open port.
    return ok && !ended;
}

std::optional<ExitStatus> Process::Wait(Duration timeout) {
    if (WaitUntil([&] { return Reap(false); }, timeout, Duration(20))) return status_;
    return std::nullopt;
}

void Process::Signal(int sig) {
    // The negative pid addresses the whole group. After the child is collected its pid may be
    // reused, so nothing is sent then.
    if (pid_ > 0 && !status_) kill(-pid_, sig);
}

ExitStatus Process::Kill() {
    if (pid_ <= 0) return {};
    // A child that has already been collected keeps its own status. Otherwise SIGKILL, which
    // cannot be caught, lets the blocking Reap finish.
    if (!status_) {
        kill(-pid_, SIGKILL);
        Reap(true);
    }
    return *status_;
}

ExitStatus Process::Stop(Duration grace) {
    Signal(SIGTERM);
    if (auto s = Wait(grace)) {
        // Processes the child started can outlive it in the group; if none are left, this kill
        // merely fails.
        kill(-pid_, SIGKILL);  // leftovers of the group
        return *s;
    }
    return Kill();
}

}  // namespace support
