/*
 * Collects the fields of one administrator, checks them and inserts the row, asking at a terminal
 * or reading line by line from a pipe. Standard output points at standard error until the row is
 * stored, so a failed run leaves nothing there that could be taken for an id. The settings are
 * loaded first because the database, the minimum length and the password form come from them. The
 * input is checked in full before the database is opened, so a wrong answer leaves no table or row
 * behind.
 */
#include "center/velmora/createAdmin.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "center/common/configsYaml/configYaml.h"
#include "center/common/connection/connection.h"
#include "center/velmora/internal/admin/admin.h"
#include "center/velmora/internal/admin/password.h"
#include "tessel/mysqlUtil/model.h"

namespace velmora {
namespace {

bool interactive() { return ::isatty(STDIN_FILENO) == 1; }

// While echo is off, a signal that ends the command must not leave the terminal silent.
termios g_echoing{};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

// Puts echo back, then raises the same signal with its default action, so the parent still sees a
// process ended by that signal. The signal is blocked while its handler runs, so the raised one
// takes effect on return.
void restoreAndDie(int sig) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_echoing);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// One line from standard input; the prompt, shown only to a person at a terminal, goes to
// standard error so that standard output carries only the new id.
std::optional<std::string> ask(const char* prompt, bool secret = false) {
    if (interactive()) {
        std::fprintf(stderr, "%s: ", prompt);
        std::fflush(stderr);
    }
    termios saved{};
    // False also when the terminal settings could not be read: echo then stays on, and no zeroed
    // settings are written back later.
    bool hide = secret && interactive() && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    struct sigaction before[std::size(kEndingSignals)];
    if (hide) {
        // The order matters: the settings are saved before the handlers can use them, and the
        // handlers stand before echo goes off.
        g_echoing = saved;
        struct sigaction sa {};
        sa.sa_handler = restoreAndDie;
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &sa, &before[i]);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    // A last line without a newline still counts; only an end of input with nothing read gives
    // nullopt.
    bool ok = bool(std::getline(std::cin, line));
    if (hide) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &before[i], nullptr);
        std::fprintf(stderr, "\n");
    }
    if (!ok) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Accepts only a whole string that is one number fitting I. "12a" stops before the end, " 12" and
// "+12" are not parsed, and "3000000000" overflows 32 bits.
template <class I>
bool parseNonZero(const std::string& s, I* out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && p == s.data() + s.size() && *out != 0;
}

int fail(const std::string& msg) {
    std::fprintf(stderr, "create-admin: %s\n", msg.c_str());
    return 1;
}

}  // namespace

int CreateAdminCommand() {
    // In debug mode log lines are copied to the console: send them to standard error, so that
    // standard output carries only the new id.
    int idOut = ::dup(STDOUT_FILENO);
    if (idOut >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
    configYaml::Init();
    const mysqlUtil::DBConfig& cfg = configYaml::DbConfigObj().GetAdminConfig();
    if (cfg.ConnectionString.empty()) return fail("admin_db has no connection_string in config.yaml");

    admin::Admin row;
    std::string password, sex, phone;
    struct Field {
        const char* prompt;
        std::string* into;
        bool required;
        bool secret;
    };
    // Piped input must follow this order, one line for each field: nine lines, with the password
    // third.
    const Field fields[] = {
        {"account", &row.Account, true, false},       {"name", &row.Name, true, false},
        {"password", &password, true, true},          {"sex (non-zero number)", &sex, true, false},
        {"birthday", &row.Birthday, true, false},     {"phone (non-zero number)", &phone, true, false},
        {"email", &row.Email, true, false},           {"wechat group", &row.WechatGroup, true, false},
        {"describe (may be empty)", &row.Describe, false, false},
    };
    for (const Field& f : fields) {
        std::optional<std::string> v = ask(f.prompt, f.secret);
        if (!v) return fail(std::string("input ended before ") + f.prompt);
        if (f.required && v->empty()) return fail(std::string(f.prompt) + " must not be empty");
        *f.into = std::move(*v);
        // Only a terminal is asked twice; with a pipe this would swallow the line meant for sex.
        if (f.secret && interactive()) {
            std::optional<std::string> again = ask("password again", true);
            if (!again || *again != password) return fail("the passwords differ");
        }
    }
    if (!parseNonZero(sex, &row.Sex)) return fail("sex must be a non-zero 32-bit number");
    if (!parseNonZero(phone, &row.Phone)) return fail("phone must be a non-zero 64-bit number");
    // Counts bytes, not characters: a three-byte UTF-8 character counts as 3.
    if (int64_t(password.size()) < configYaml::PasswordMinLength())
        return fail("the password is shorter than password_min_length (" +
                    std::to_string(configYaml::PasswordMinLength()) + " bytes)");
    std::string why;
    if (!admin::InitPasswords(configYaml::PasswordHash(), &why)) return fail(why);
    row.Password = admin::HashPassword(password);
    if (row.Password.empty()) return fail("the password could not be hashed");

    std::unique_ptr<mysqlUtil::DB> db = connection::initMysql(&cfg);  // ends the process when unreachable
    bool exists = false;
    if (mysqlUtil::Error err = mysqlUtil::HasTable(*db, row.Table(), &exists)) return fail(err.Text());
    // Lets the command work on an empty database. The model has no `disabled` column;
    // UpgradeAdminTable adds that one.
    if (!exists) {
        if (mysqlUtil::Error err = mysqlUtil::CreateTable(*db, row.Table())) return fail(err.Text());
    }
    if (mysqlUtil::Error err = mysqlUtil::Insert(*db, row)) return fail("insert failed: " + err.Text());
    if (idOut >= 0) {
        ::dup2(idOut, STDOUT_FILENO);
        ::close(idOut);
    }
    std::printf("%lld\n", static_cast<long long>(row.ID));
    std::fflush(stdout);
    return 0;
}

}  // namespace velmora
