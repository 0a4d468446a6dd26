// The Debian packages end to end: made from this build's programs, installed with dpkg, each
// program started as its service user from /var/lib/<service> the way its unit starts it, with
// NOTIFY_SOCKET on a datagram socket of the test standing in for systemd; then removed and purged.
// Needs root; the machine is left as it was found (packages purged, users removed).
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "center/common/rabbitmq/uri.h"
#include "tests/quistelSupport/quistelSupport.h"
#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kServices[] = {"velmora", "quistel"};
// The test's WATCHDOG_USEC: WATCHDOG=1 is due at least this often.
constexpr auto kWatchdog = 2s;

struct ShellRun {
    int status = -1;
    std::string output;  // standard output and error
};

ShellRun Shell(const std::string& command) {
    ShellRun r;
    if (FILE* f = popen((command + " 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.output.append(buf, n);
        int st = pclose(f);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return r;
}

// dpkg's record of the package: "" when it knows nothing of it.
std::string PackageState(const std::string& name) {
    ShellRun r = Shell("dpkg-query -W -f='${db:Status-Abbrev}' " + name);
    return r.status == 0 ? r.output : "";
}
bool UserExists(const std::string& name) { return getpwnam(name.c_str()) != nullptr; }
bool GroupExists(const std::string& name) { return getgrnam(name.c_str()) != nullptr; }

struct FileInfo {
    bool exists = false;
    std::string owner, group;
    unsigned mode = 0;  // permission bits
    char type = '?';    // 'f', 'd', 'l'
};
FileInfo Stat(const fs::path& p) {
    struct stat st{};
    FileInfo fi;
    if (lstat(p.c_str(), &st) != 0) return fi;
    fi.exists = true;
    fi.mode = st.st_mode & 07777;
    fi.type = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : S_ISREG(st.st_mode) ? 'f' : '?';
    if (auto* pw = getpwuid(st.st_uid)) fi.owner = pw->pw_name;
    if (auto* gr = getgrgid(st.st_gid)) fi.group = gr->gr_name;
    return fi;
}

// The service manager's side of the notify protocol: a datagram socket that records each message
// with its arrival time, and runs a check the moment a given message arrives.
class NotifySocket {
public:
    explicit NotifySocket(const fs::path& dir) : path_(dir / "notify") {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("notify socket: cannot bind " + path_.string());
        // The service user must reach it, as it reaches systemd's.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(path_, fs::perms::all);
        reader_ = std::thread([this] { Read(); });
    }
    ~NotifySocket() {
        stop_ = true;
        reader_.join();
        close(fd_);
    }
    const fs::path& Path() const { return path_; }

    // check runs on the reader thread as soon as `message` arrives; its result is kept.
    void OnArrival(std::string message, std::function<std::string()> check) {
        std::lock_guard lk(mu_);
        checks_.push_back({std::move(message), std::move(check), false, {}});
    }
    // The check's result once it has run (it may still run when the message is seen).
    std::optional<std::string> CheckResult(const std::string& message) {
        std::optional<std::string> result;
        support::WaitUntil([&] {
            std::lock_guard lk(mu_);
            for (auto& c : checks_)
                if (c.message == message && c.done) return (result = c.result), true;
            return false;
        }, 10s, 10ms);
        return result;
    }

    struct Message {
        Clock::time_point at;
        std::string text;
    };
    std::vector<Message> Messages() {
        std::lock_guard lk(mu_);
        return messages_;
    }
    // Until `text` has arrived; its arrival time.
    std::optional<Clock::time_point> WaitFor(const std::string& text, support::Duration timeout) {
        std::optional<Clock::time_point> at;
        support::WaitUntil([&] {
            for (auto& m : Messages())
                if (m.text == text) return (at = m.at), true;
            return false;
        }, timeout, 10ms);
        return at;
    }
    size_t Count(const std::string& text) {
        size_t n = 0;
        for (auto& m : Messages()) n += m.text == text;
        return n;
    }

private:
    struct Check {
        std::string message;
        std::function<std::string()> check;
        bool done = false;
        std::string result;
    };
    void Read() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[1024];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            std::string text(buf, size_t(n));
            Clock::time_point at = Clock::now();
            std::function<std::string()> check;
            size_t index = 0;
            {
                std::lock_guard lk(mu_);
                messages_.push_back({at, text});
                for (size_t i = 0; i < checks_.size(); ++i)
                    if (checks_[i].message == text && !checks_[i].done) check = checks_[i].check, index = i;
            }
            if (check) {
                std::string result = check();
                std::lock_guard lk(mu_);
                checks_[index].done = true;
                checks_[index].result = result;
            }
        }
    }

    fs::path path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Message> messages_;
    std::vector<Check> checks_;
    std::thread reader_;
};

// An exclusive consumer of the test on one of quistel's queues: while it holds the queue,
// quistel cannot consume every queue and so must not report itself ready.
class QueueHolder {
public:
    explicit QueueHolder(const std::string& queue) {
        auto ep = rabbitmq::ParseURI(support::AmqpUrl());
        if (!ep) throw std::runtime_error("bad AMQP_URL");
        conn_ = amqp_new_connection();
        amqp_socket_t* s = amqp_tcp_socket_new(conn_);
        if (amqp_socket_open(s, ep->host.c_str(), ep->port) != AMQP_STATUS_OK) throw std::runtime_error("amqp connect");
        if (amqp_login(conn_, ep->vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, ep->user.c_str(),
                       ep->password.c_str()).reply_type != AMQP_RESPONSE_NORMAL)
            throw std::runtime_error("amqp login");
        amqp_channel_open(conn_, 1);
        // Declared as quistel declares it (durable), then consumed exclusively.
        amqp_queue_declare(conn_, 1, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0, amqp_empty_table);
        if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("amqp declare");
        amqp_basic_consume(conn_, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes("package-test-hold"), 0, 0,
                           /*exclusive*/ 1, amqp_empty_table);
        if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("amqp consume");
    }
    ~QueueHolder() { Release(); }
    void Release() {
        if (!conn_) return;
        amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(conn_);
        conn_ = nullptr;
    }

private:
    amqp_connection_state_t conn_ = nullptr;
};

class Packages : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "installing Debian packages needs root: run the tests as root (CI does)";
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the packages are made and tested from the plain build, not the sanitizer build";
#endif
        // Never take over a machine where the services are installed or their users exist.
        for (std::string svc : kServices) {
            ASSERT_EQ(PackageState(svc), "") << "the package " << svc << " is already known to dpkg here; "
                                             << "the test would install over it and purge it";
            ASSERT_FALSE(UserExists(svc) || GroupExists(svc))
                    << "a user or group " << svc << " exists already; the test would remove it";
            ASSERT_FALSE(fs::exists("/var/lib/" + svc) || fs::exists("/etc/" + svc))
                    << "/var/lib/" << svc << " or /etc/" << svc << " exists already";
        }
        owned_ = true;
    }

    void TearDown() override {
        if (!owned_) return;
        for (auto& p : running_) p.Kill();
        running_.clear();
        // Whatever a failed step left: the packages purged, the users, groups and folders gone.
        for (std::string svc : kServices) {
            if (!PackageState(svc).empty()) Shell("dpkg --purge " + svc);
            if (UserExists(svc)) Shell("userdel " + svc);
            if (GroupExists(svc)) Shell("groupdel " + svc);
            std::error_code ec;
            fs::remove_all("/var/lib/" + svc, ec);
            fs::remove_all("/etc/" + svc, ec);
        }
        quistelSupport::Amqp amqp;
        for (int n : {1, 2}) amqp.Delete(Queue(n));
    }

    // The two .deb files: from E2E_PACKAGE_DIR when set (made by scripts/package.sh), else
    // packed here from this build's programs.
    std::vector<std::string> Debs() {
        fs::path dir;
        if (const char* given = std::getenv("E2E_PACKAGE_DIR"); given && *given) {
            dir = given;
        } else {
            dir = work_ / "debs";
            ShellRun r = Shell(std::string("PACKAGE_BUILD_DIR='") + PACKAGE_BUILD_DIR + "' PACKAGE_OUT_DIR='" + dir.string() +
                          "' PACKAGE_COMPRESSION=gzip '" + PACKAGE_SH + "'");
            EXPECT_EQ(r.status, 0) << r.output;
        }
        std::vector<std::string> debs;
        for (std::string svc : kServices) {
            for (auto& e : fs::directory_iterator(dir))
                if (e.path().filename().string().starts_with(svc + "_") && e.path().extension() == ".deb")
                    debs.push_back(e.path().string());
        }
        return debs;
    }

    std::string Queue(int n) const { return queuePrefix_ + ":" + std::to_string(n); }

    // The program started as its unit starts it: as its user, from its working directory.
    support::Process& Start(const std::string& svc, const NotifySocket& notify) {
        running_.push_back(support::Process::Spawn(support::SpawnOptions{
                .program = "setpriv",
                .args = {"--reuid=" + svc, "--regid=" + svc, "--init-groups", "--", "/usr/bin/" + svc},
                .env = {{"NOTIFY_SOCKET", notify.Path().string()},
                        {"WATCHDOG_USEC", std::to_string(std::chrono::microseconds(kWatchdog).count())}},
                .cwd = "/var/lib/" + svc,
                .outputDir = work_.Path(),
                .name = svc,
        }));
        return running_.back();
    }

    // After READY=1: WATCHDOG=1 keeps coming, never further apart than WATCHDOG_USEC; SIGTERM
    // brings STOPPING=1 and exit status 0.
    void WatchdogThenStop(support::Process& proc, NotifySocket& notify, Clock::time_point ready) {
        std::this_thread::sleep_for(kWatchdog * 2 + 500ms);
        std::vector<Clock::time_point> pings{ready};
        for (auto& m : notify.Messages())
            if (m.text == "WATCHDOG=1") pings.push_back(m.at);
        EXPECT_GE(pings.size(), 4u) << "WATCHDOG=1 every " << kWatchdog.count() / 2 << " s expected";
        for (size_t i = 1; i < pings.size(); ++i)
            EXPECT_LT(pings[i] - pings[i - 1], kWatchdog) << "a watchdog ping came late (ping " << i << ")";

        proc.Signal(SIGTERM);
        EXPECT_TRUE(notify.WaitFor("STOPPING=1", 5s)) << "no STOPPING=1 after SIGTERM";
        auto status = proc.Wait(20s);
        ASSERT_TRUE(status) << "still running 20 s after SIGTERM";
        EXPECT_TRUE(status->Exited(0)) << "ended with " << status->Text() << "\n" << proc.Output();
        EXPECT_EQ(notify.Count("READY=1"), 1u);
    }

    bool owned_ = false;
    support::WorkDir work_{"package"};
    std::vector<support::Process> running_;
    std::string queuePrefix_ = "pkgtest" + std::to_string(getpid());
};

TEST_F(Packages, InstallRunRemovePurge) {
    support::ScratchDatabase db("package");
    const uint16_t port = support::FreePort();

    // ---- install
    std::vector<std::string> debs = Debs();
    ASSERT_EQ(debs.size(), 2u) << "expected velmora_*.deb and quistel_*.deb";
    ShellRun install = Shell("DEBIAN_FRONTEND=noninteractive dpkg -i '" + debs[0] + "' '" + debs[1] + "'");
    ASSERT_EQ(install.status, 0) << install.output;

    for (std::string svc : kServices) {
        SCOPED_TRACE(svc);
        EXPECT_EQ(PackageState(svc), "ii ");
        struct Expect {
            std::string path;
            char type;
            std::string owner, group;
            unsigned mode;
        };
        const std::vector<Expect> files = {
                {"/usr/bin/" + svc, 'f', "root", "root", 0755},
                {"/lib/systemd/system/" + svc + ".service", 'f', "root", "root", 0644},
                {"/etc/" + svc + "/config.yaml", 'f', "root", svc, 0640},  // holds passwords
                // root's, so the service cannot swap its configuration; only its logs and journal are its own
                {"/var/lib/" + svc, 'd', "root", svc, 0750},
                {"/var/lib/" + svc + "/LOG", 'd', svc, svc, 0750},
                {"/var/lib/" + svc + "/ErrSql", 'd', svc, svc, 0750},
                {"/usr/share/doc/" + svc + "/README.md", 'f', "root", "root", 0644},
                {"/usr/share/doc/" + svc + "/configuration.md", 'f', "root", "root", 0644},
                {"/usr/share/man/man8/" + svc + ".8.gz", 'f', "root", "root", 0644},
                {"/usr/share/" + svc + "/velmora-quistel.rules.yml", 'f', "root", "root", 0644},
        };
        for (const auto& e : files) {
            FileInfo fi = Stat(e.path);
            ASSERT_TRUE(fi.exists) << e.path;
            EXPECT_EQ(fi.type, e.type) << e.path;
            EXPECT_EQ(fi.owner, e.owner) << e.path;
            EXPECT_EQ(fi.group, e.group) << e.path;
            EXPECT_EQ(fi.mode, e.mode) << e.path << std::oct << " mode 0" << fi.mode;
        }
        fs::path link = "/var/lib/" + svc + "/config.yaml";
        ASSERT_EQ(Stat(link).type, 'l');
        EXPECT_EQ(Stat(link).owner, "root");
        EXPECT_EQ(fs::read_symlink(link), fs::path("/etc/" + svc + "/config.yaml"));
        // The installed configuration keeps debug mode off: it would admit every caller.
        EXPECT_NE(support::ReadFile(link).find("\n  debug: false\n"), std::string::npos);

        passwd* pw = getpwnam(svc.c_str());
        ASSERT_TRUE(pw);
        EXPECT_LT(pw->pw_uid, 1000u) << "a system user";
        EXPECT_EQ(std::string(pw->pw_dir), "/var/lib/" + svc);
        EXPECT_EQ(std::string(pw->pw_shell), "/usr/sbin/nologin");
        ASSERT_TRUE(GroupExists(svc));
        EXPECT_EQ(pw->pw_gid, getgrnam(svc.c_str())->gr_gid);

        ShellRun conffiles = Shell("dpkg-query -W -f='${Conffiles}' " + svc);
        EXPECT_NE(conffiles.output.find("/etc/" + svc + "/config.yaml"), std::string::npos) << conffiles.output;
        // Depends computed from the shared libraries, plus what is loaded at run time.
        ShellRun depends = Shell("dpkg-query -W -f='${Depends}' " + svc);
        for (const char* lib : {"libsystemd0", "libmariadb3", "libcurl4", "libc6"})
            EXPECT_NE(depends.output.find(lib), std::string::npos) << lib << " missing in: " << depends.output;

        // The man page renders without a warning and has its generated settings; the alert rules load.
        ShellRun man = Shell("MANWIDTH=80 man --warnings -l /usr/share/man/man8/" + svc + ".8.gz 2>&1 >/dev/null");
        EXPECT_EQ(man.status, 0) << man.output;
        EXPECT_EQ(man.output, "") << "man --warnings reports";
        ShellRun page = Shell("LC_ALL=C MANWIDTH=80 man -l /usr/share/man/man8/" + svc + ".8.gz");
        for (const char* part : {"SYNOPSIS", "--check-config", "EXIT STATUS", "SIGNALS", "shutdown_grace_seconds"})
            EXPECT_NE(page.output.find(part), std::string::npos) << part << " missing in the man page:\n" << page.output;
        ShellRun rules = Shell("promtool check rules /usr/share/" + svc + "/velmora-quistel.rules.yml");
        EXPECT_EQ(rules.status, 0) << rules.output;

        if (Shell("command -v systemd-analyze").status == 0) {
            // Warnings (an unknown key, a value it cannot parse) leave the status 0: none may show.
            ShellRun verify = Shell("systemd-analyze verify --man=no /lib/systemd/system/" + svc + ".service");
            EXPECT_EQ(verify.status, 0) << verify.output;
            EXPECT_EQ(verify.output, "") << "systemd-analyze verify reports";
            // The exposure score of the unit's sandbox: 0 (locked down) to 10 (none).
            ShellRun score = Shell("systemd-analyze security --offline=true /lib/systemd/system/" + svc +
                                   ".service | sed -n 's/.*Overall exposure level for .*: \\([0-9.]*\\).*/\\1/p'");
            ASSERT_FALSE(score.output.empty()) << score.output;
            EXPECT_LE(std::stod(score.output), 2.0) << "exposure " << score.output;
        } else {
            std::printf("systemd-analyze is not installed: the units are not verified\n");
        }
    }

    // The test's servers in the installed configuration, which the link in /var/lib leads to.
    std::string yaml = support::ConfigYaml(support::ConfigOptions{
            .adminDsn = db.Dsn(),
            .webServerAddress = "127.0.0.1:" + std::to_string(port),
            .queueName = queuePrefix_,
            .dbNum = {1, 2},
    });
    for (std::string svc : kServices) support::WriteFile("/etc/" + svc + "/config.yaml", yaml);

    // ---- velmora: READY=1 once its port answers
    {
        SCOPED_TRACE("velmora");
        support::WorkDir dir("notify");
        NotifySocket notify(dir.Path());
        notify.OnArrival("READY=1", [port] { return support::PortAccepts(port) ? "" : "port closed"; });
        auto& proc = Start("velmora", notify);
        auto ready = notify.WaitFor("READY=1", 60s);
        ASSERT_TRUE(ready) << "no READY=1\n" << proc.Output();
        EXPECT_EQ(notify.CheckResult("READY=1"), "") << "READY=1 before the port answered";
        WatchdogThenStop(proc, notify, *ready);
        FileInfo log = Stat("/var/lib/velmora/LOG");
        EXPECT_TRUE(log.exists && log.owner == "velmora") << "LOG/ written by the service user in /var/lib/velmora";
    }

    // ---- quistel: READY=1 once every queue has its consumer, not while one is held from it
    {
        SCOPED_TRACE("quistel");
        support::WorkDir dir("notify");
        NotifySocket notify(dir.Path());
        auto consumers = [this] {
            quistelSupport::Amqp amqp;
            std::string missing;
            for (int n : {1, 2}) {
                auto c = amqp.Inspect(Queue(n));
                if (!c || c->consumers == 0) missing += " " + Queue(n);
            }
            return missing.empty() ? "" : "no consumer on" + missing;
        };
        notify.OnArrival("READY=1", consumers);
        std::optional<QueueHolder> hold;
        hold.emplace(Queue(2));
        auto& proc = Start("quistel", notify);
        // quistel consumes its first queue and is refused the second, again and again.
        EXPECT_FALSE(notify.WaitFor("READY=1", 3s)) << "READY=1 while " << Queue(2) << " was held";
        hold.reset();
        auto ready = notify.WaitFor("READY=1", 60s);
        ASSERT_TRUE(ready) << "no READY=1\n" << proc.Output();
        EXPECT_EQ(notify.CheckResult("READY=1"), "") << "at READY=1";
        WatchdogThenStop(proc, notify, *ready);
        FileInfo log = Stat("/var/lib/quistel/LOG");
        EXPECT_TRUE(log.exists && log.owner == "quistel") << "LOG/ written by the service user in /var/lib/quistel";
    }

    // ---- remove: programs and units go, configuration and data stay
    ShellRun remove = Shell("dpkg -r velmora quistel");
    ASSERT_EQ(remove.status, 0) << remove.output;
    for (std::string svc : kServices) {
        SCOPED_TRACE(svc);
        EXPECT_EQ(PackageState(svc), "rc ");
        EXPECT_FALSE(fs::exists("/usr/bin/" + svc));
        EXPECT_FALSE(fs::exists("/lib/systemd/system/" + svc + ".service"));
        EXPECT_TRUE(fs::exists("/etc/" + svc + "/config.yaml")) << "a conffile stays until purge";
        EXPECT_TRUE(fs::is_directory("/var/lib/" + svc + "/LOG")) << "the data stays after dpkg -r";
        EXPECT_TRUE(UserExists(svc));
    }

    // ---- purge: nothing of them left
    ShellRun purge = Shell("dpkg -P velmora quistel");
    ASSERT_EQ(purge.status, 0) << purge.output;
    for (std::string svc : kServices) {
        SCOPED_TRACE(svc);
        EXPECT_EQ(PackageState(svc), "");
        EXPECT_FALSE(fs::exists("/etc/" + svc));
        EXPECT_FALSE(fs::exists("/var/lib/" + svc));
        EXPECT_FALSE(UserExists(svc));
        EXPECT_FALSE(GroupExists(svc));
    }
}

}  // namespace
