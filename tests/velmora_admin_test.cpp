// velmora as a running service against the local MariaDB and Redis: the admin table, the
// AdminApi answers, tokens, start-up aborts and a database restart.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"
#include "tests/support/velmoraFixture.h"

namespace {

using support::Duration;

// One answer a line, in the order create-admin reads them: account, name, password, sex, birthday,
// phone, email, chat group, description. The empty ninth line is a given but empty description.
const char* kAdminInput = "root\n根管理员\ns3cret-pass\n1\n1990-01-01\n13800000000\nroot@example.com\nops\n\n";
const char* kAdminDigest = "6E8659C11B3C058F2E5AB7FEBEB14E64";  // MD5 of s3cret-pass

// Builds a whole failure body, since the tests compare complete strings: key order and spacing
// count. The message goes in without JSON escaping, so it must hold no quotes or backslashes.
std::string Status(int code, const char* message) {
    return "{\"Code\":" + std::to_string(code) + ",\"Status\":0,\"Message\":\"" + message + "\",\"Value\":null}";
}
// The tests expect -9 for required inputs left empty or zero and for a body that does not parse,
// -31 for wrong credentials, a missing row or a failed query, and -20 for an absent, superseded or
// non-numeric token.
const std::string kAPIDataError = Status(-9, "APIDataError");
const std::string kDataError = Status(-31, "DataError");
const std::string kNotLogin = Status(-20, "NotLogin");

// The value is raw JSON and gets no quotes: Ok of {"id":2} ends in "Value":{"id":2}}.
std::string Ok(const std::string& value) { return "{\"Code\":0,\"Status\":0,\"Message\":\"\",\"Value\":" + value + "}"; }

// Runs one velmora process at a time against a test database. A test edits options first, then
// calls CreateAdmin or Start, because a process already running does not see later edits.
// CreateAdmin runs to its end in a shell, while Start leaves proc running for Call and Login.
class VelmoraAdmin : public support::VelmoraFixture {
protected:
    VelmoraAdmin() : VelmoraFixture("store_admin", "velmora_admin") {}
    void SetUp() override {
        VelmoraFixture::SetUp();
        options.debug = true;  // address admission off: nothing fills its tables
    }
    // Starts velmora with the current options; waits until it listens.
    void Start(std::vector<std::pair<std::string, std::string>> env = {}) {
        // Returns void because gtest's ASSERT macros need that; a failed one leaves this helper,
        // not the test that called it.
        Spawn(std::move(env));
        ASSERT_TRUE(proc->WaitForPort(port, Duration(30000))) << proc->Output();
    }
    // Starts the process without waiting for the port, for tests that expect it to end by itself.
    // A config text given here takes the place of the one from options.
    void Spawn(std::vector<std::pair<std::string, std::string>> env = {}, std::string config = "") {
        // The earlier process is stopped first because the next one is to listen on the same port.
        if (proc) proc->Stop();
        proc.reset();
        SpawnProgram(VELMORA_BIN, std::move(env), config);
    }
    // Posts one call and returns the body. Refusals come with HTTP status 200 too, so the outcome
    // is read from Code in the body. An empty token sends no token header at all, which is how a
    // caller without a login is played.
    std::string Call(const std::string& target, const std::string& body, const std::string& token = "") {
        support::Headers h;
        if (!token.empty()) h.emplace_back("token", token);
        support::HttpResponse r = support::HttpPost(port, target, body, h);
        EXPECT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(r.status, 200);
        return r.body;
    }
    // Signs in; the token text, empty when the answer is not a token.
    std::string Login(const std::string& account, const std::string& password) {
        // Inputs go by position in a JSON array, pasted in unescaped, so account and password must
        // be free of quotes and backslashes.
        std::string body = Call("/AdminApi/Login", "[\"" + account + "\",\"" + password + "\"]");
        // The token is a decimal number in quotes, possibly negative, never 0 and without leading
        // zeros. The match covers the whole body, so an extra field fails it.
        static const std::regex shape(R"re(^\{"Code":0,"Status":0,"Message":"","Value":\{"Token":"(-?[1-9][0-9]*)"\}\}$)re");
        std::smatch m;
        EXPECT_TRUE(std::regex_match(body, m, shape)) << body;
        // After a failed match the result holds no groups, so the size test gives the empty string
        // instead of reading a group that is not there.
        return m.size() > 1 ? m[1].str() : "";
    }
    // `velmora create-admin` with input on standard input; its exit status and standard output
    // without the final line end (debug mode is on, yet the output must be the id alone).
    std::pair<int, std::string> CreateAdmin(const std::string& input) {
        // The configuration is written from the current options, so the command reaches the same
        // admin database as a Start that follows.
        dir.WriteConfig(support::ConfigYaml(options));
        dir.WriteFile("create-admin.in", input);
        std::string cmd = "cd '" + dir.Path().string() + "' && '" VELMORA_BIN
                          "' create-admin < create-admin.in > create-admin.out 2> create-admin.err";
        // std::system returns a wait status, not an exit code, so it is decoded below; -1 stands
        // for a shell that did not exit normally.
        int rc = std::system(cmd.c_str());
        std::string out = support::ReadFile(dir / "create-admin.out");
        // Drops one line end at most: "1\n" becomes "1", while a second line of output would stay
        // and fail the comparison with the id.
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
    }
    // With at(), a failed query that yields no row throws and fails the test instead of reading
    // past the end.
    std::string Count() { return db.Sql("SELECT count(*) FROM admin").rows.at(0).at(0).value_or(""); }
};

TEST_F(VelmoraAdmin, FirstStartCreatesTheAdminTableAndALaterStartLeavesIt) {
    Start();
    // Ordered by position, so that row i of the result can be compared with entry i of the wanted
    // list. The six selected fields have the same order as the six strings of each entry.
    auto cols = db.Sql("SELECT column_name, column_type, column_key, extra, column_comment, is_nullable "
                       "FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                       "table_name = 'admin' ORDER BY ordinal_position");
    ASSERT_TRUE(cols.Ok()) << cols.error;
    const std::vector<std::vector<std::string>> want = {
        {"id", "bigint(20)", "PRI", "auto_increment", "管理员id", "NO"},
        {"account", "longtext", "", "", "账号", "YES"},
        {"name", "longtext", "", "", "管理员名称", "YES"},
        {"password", "longtext", "", "", "管理员密码", "YES"},
        {"sex", "int(11)", "", "", "性别", "YES"},
        {"birthday", "longtext", "", "", "生日", "YES"},
        {"phone", "bigint(20)", "", "", "手机", "YES"},
        {"email", "longtext", "", "", "邮箱", "YES"},
        {"wechat_group", "longtext", "", "", "微信群", "YES"},
        {"describe", "longtext", "", "", "备注", "YES"},
        // Added at the end at start-up, with a default: readers of the columns above see no change.
        {"disabled", "tinyint(4)", "", "", "已停用", "NO"},
    };
    // Fatal, because the loop below indexes the rows by the size of the wanted list.
    ASSERT_EQ(cols.rows.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        for (size_t j = 0; j < want[i].size(); ++j)
            EXPECT_EQ(cols.rows[i][j].value_or("NULL"), want[i][j]) << "column " << i << " field " << j;
    // The statistics table has a row for each column of an index, so DISTINCT is needed to count
    // indexes.
    auto indexes = db.Sql("SELECT DISTINCT index_name FROM information_schema.statistics WHERE "
                          "table_schema = DATABASE() AND table_name = 'admin'");
    ASSERT_EQ(indexes.rows.size(), 1u);
    EXPECT_EQ(indexes.rows[0][0].value_or(""), "PRIMARY");
    // The table is changed while no velmora runs, so the next Start is a fresh process that finds
    // it already there.
    proc->Stop();

    // A changed table stays as it is on the next start, rows and all.
    ASSERT_TRUE(db.Sql("ALTER TABLE admin ADD COLUMN note VARCHAR(10) NULL COMMENT 'kept'").Ok());
    // Only two columns are given: the others may be NULL or, like disabled, have a default.
    ASSERT_TRUE(db.Sql("INSERT INTO admin (account, note) VALUES ('x', 'y')").Ok());
    Start();
    auto kept = db.Sql("SELECT count(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                       "table_name = 'admin' AND column_name = 'note'");
    // Both the added column and the row must survive; a table dropped and made again would lose
    // them.
    EXPECT_EQ(kept.rows.at(0).at(0).value_or(""), "1");
    EXPECT_EQ(db.Sql("SELECT account FROM admin WHERE note = 'y'").rows.size(), 1u);
}

// At a terminal the password is read without echo; Ctrl-C there must give the echo back.
TEST_F(VelmoraAdmin, CreateAdminInterruptedAtThePasswordLeavesTheTerminalEchoing) {
    dir.WriteConfig(support::ConfigYaml(options));
    int master = -1, slave = -1;
    // The test holds the master end, as the keyboard and screen, and the child gets the slave end
    // as its terminal.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child needs a session of its own with the slave as controlling terminal. Without that,
    // the interrupt character typed later would not be turned into a signal for it.
    if (pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0), ::dup2(slave, 1), ::dup2(slave, 2);
        ::close(master);
        // Should chdir or exec fail, _exit leaves at once without running the exit handlers copied
        // from the test process. The status 127 is then no signal and fails the check below.
        if (::chdir(dir.Path().c_str()) == 0) ::execl(VELMORA_BIN, VELMORA_BIN, "create-admin", nullptr);
        ::_exit(127);
    }
    // Answers each prompt until the password's; the output seen so far.
    std::string seen;
    // Collects output until the text has appeared anywhere in it, so a prompt that came along with
    // earlier output still counts. It gives up after 200 rounds of at most 50 ms each, about 10
    // seconds.
    auto waitFor = [&](const std::string& text) {
        for (int i = 0; i < 200 && seen.find(text) == std::string::npos; ++i) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) seen.append(buf, size_t(n));
        }
        return seen.find(text) != std::string::npos;
    };
    auto say = [&](const char* text) { return ::write(master, text, std::strlen(text)) > 0; };
    // The chain stops at the first prompt that does not come, and reached then stays false for the
    // assertion after the clean-up.
    bool reached = waitFor("account: ") && say("root\n") && waitFor("name: ") && say("n\n") && waitFor("password: ");
    // The prompt comes before echo goes off: wait for that.
    termios during{};
    // Polls the terminal's settings for about 2 seconds. If echo never goes off, the last settings
    // read stay in during and fail the check further down.
    for (int i = 0; i < 200; ++i) {
        ::tcgetattr(slave, &during);
        if (!(during.c_lflag & ECHO)) break;
        ::usleep(10000);
    }
    // The terminal driver turns this byte into SIGINT for the foreground process group; the test
    // itself sends no signal here.
    if (reached) say("\x03");  // the terminal's interrupt character
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child still runs, so this waits up to 5 seconds for
    // its end.
    for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(50000);
    // If the loop has already collected the child, this second call returns -1, not 0, so the kill
    // is reached only by a child that is still running. The status collected before is kept.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // The settings belong to the terminal, not to the child, so they can still be read after its
    // end through the slave descriptor the test kept open.
    termios after{};
    ::tcgetattr(slave, &after);
    ::close(master);
    ::close(slave);
    // The fatal checks come after the child is collected and the descriptors closed, so a failure
    // leaves neither behind.
    ASSERT_TRUE(reached) << seen;
    EXPECT_EQ(during.c_lflag & ECHO, 0u) << "the password is echoed";
    // The process must die of SIGINT itself. Catching it, restoring echo and exiting with a code
    // would fail here, since a shell could not tell that from an ordinary exit.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_NE(after.c_lflag & ECHO, 0u) << "echo stays off after the interrupt";
    // The interrupted command has not even made the table.
    EXPECT_TRUE(db.Sql("SHOW TABLES LIKE 'admin'").rows.empty()) << "nothing is stored";
}

TEST_F(VelmoraAdmin, CreateAdminMakesAnAccountThatCanSignIn) {
    // Refused input stores nothing.
    const char* refused[] = {
        "root\n根管理员\ns3cret-pass\n0\n1990-01-01\n13800000000\nroot@example.com\nops\n\n",  // sex 0
        "root\n根管理员\ns3cret-pass\n1\n1990-01-01\nabc\nroot@example.com\nops\n\n",          // phone
        "root\n\ns3cret-pass\n1\n1990-01-01\n13800000000\nroot@example.com\nops\n\n",          // no name
        "root\n根管理员\n",                                                                      // input ends
    };
    for (const char* input : refused) {
        auto [rc, out] = CreateAdmin(input);
        EXPECT_EQ(rc, 1) << input;
        // Without a terminal no prompts: the reason starts a line of its own.
        std::string err = "\n" + support::ReadFile(dir / "create-admin.err");
        // A line end was put before the text, so a message at the very start of the file matches
        // as well as one after other lines.
        EXPECT_NE(err.find("\ncreate-admin: "), std::string::npos) << err;
    }
    auto [rc, id] = CreateAdmin(kAdminInput);
    ASSERT_EQ(rc, 0) << support::ReadFile(dir / "create-admin.err");
    // The id is 1 although four runs came before: the refused ones used up no auto-increment
    // value.
    EXPECT_EQ(id, "1");
    EXPECT_EQ(Count(), "1");
    auto row = db.Sql("SELECT account, name, password, sex, phone, `describe` FROM admin WHERE id = 1");
    ASSERT_EQ(row.rows.size(), 1u);
    EXPECT_EQ(row.rows[0][1].value_or(""), "根管理员");
    // The stored password is the upper-case hexadecimal digest, not the text that was typed.
    EXPECT_EQ(row.rows[0][2].value_or(""), kAdminDigest);
    // The fallback "NULL" tells an absent value from an empty one: the empty last input line must
    // be stored as empty text.
    EXPECT_EQ(row.rows[0][5].value_or("NULL"), "");

    Start();
    // The command and the service must digest passwords alike, or this account could not sign in.
    EXPECT_FALSE(Login("root", "s3cret-pass").empty());
}

// One database state runs through this test, so the order of the calls matters: row 1 comes from
// create-admin, rows 2 and 3 from Add, and later checks name those ids and counts.
TEST_F(VelmoraAdmin, AnswersEveryCaseOfTheAccountApi) {
    ASSERT_EQ(CreateAdmin(kAdminInput).first, 0);
    Start();

    // Login: missing inputs, then wrong password and unknown account alike.
    EXPECT_EQ(Call("/AdminApi/Login", R"(["",""])"), kAPIDataError);
    EXPECT_EQ(Call("/AdminApi/Login", R"(["root",""])"), kAPIDataError);
    EXPECT_EQ(Call("/AdminApi/Login", R"(["","s3cret-pass"])"), kAPIDataError);
    EXPECT_EQ(Call("/AdminApi/Login", R"(["root","wrong"])"), kDataError);
    EXPECT_EQ(Call("/AdminApi/Login", R"(["nobody","s3cret-pass"])"), kDataError);
    std::string token = Login("root", "s3cret-pass");
    ASSERT_FALSE(token.empty());

    // Add: no token stores nothing; every required input is checked.
    const std::string full = R"("bob","鲍勃","pw-bob",2,"2000-02-02",13900000000,"bob@example.com","群","")";
    // The body is complete, so the refusal can come only from the missing token.
    EXPECT_EQ(Call("/AdminApi/Add", "[" + full + "]"), kNotLogin);
    // Each body leaves exactly one of the eight required inputs empty or zero. The ninth, the
    // description, is optional: the complete body above has it empty and is accepted.
    const char* incomplete[] = {
        R"(["","鲍勃","pw",2,"b",1,"e","w","d"])", R"(["a","","pw",2,"b",1,"e","w","d"])",
        R"(["a","n","",2,"b",1,"e","w","d"])",     R"(["a","n","pw",0,"b",1,"e","w","d"])",
        R"(["a","n","pw",2,"",1,"e","w","d"])",    R"(["a","n","pw",2,"b",0,"e","w","d"])",
        R"(["a","n","pw",2,"b",1,"","w","d"])",    R"(["a","n","pw",2,"b",1,"e","","d"])",
    };
    for (const char* body : incomplete) EXPECT_EQ(Call("/AdminApi/Add", body, token), kAPIDataError) << body;
    EXPECT_EQ(Count(), "1");
    // Id 2 follows directly on create-admin's row, so none of the refused calls reached an insert
    // that took an id.
    EXPECT_EQ(Call("/AdminApi/Add", "[" + full + "]", token), Ok(R"({"id":2})"));

    // Get: id 0, a missing row, then the eight fields without id or digest.
    EXPECT_EQ(Call("/AdminApi/Get", "[0]", token), kAPIDataError);
    EXPECT_EQ(Call("/AdminApi/Get", "[999]", token), kDataError);
    // The keys come in alphabetical order, and phone and sex are numbers without quotes.
    EXPECT_EQ(Call("/AdminApi/Get", "[2]", token),
              Ok(R"({"account":"bob","birthday":"2000-02-02","describe":"","email":"bob@example.com",)"
                 R"("name":"鲍勃","phone":13900000000,"sex":2,"wechatGroup":"群"})"));
    // An id given as text is converted and must find the same row as the number.
    EXPECT_EQ(Call("/AdminApi/Get", R"(["2"])", token), Call("/AdminApi/Get", "[2]", token));

    // The same account twice: two rows, each password signs in.
    EXPECT_EQ(Call("/AdminApi/Add", R"(["bob","Bob 2","pw-two",1,"b",1,"e","w",""])", token), Ok(R"({"id":3})"));
    EXPECT_FALSE(Login("bob", "pw-bob").empty());
    EXPECT_FALSE(Login("bob", "pw-two").empty());
    // 32 is the length of an MD5 digest in hexadecimal; the typed password has 6 characters.
    EXPECT_EQ(db.Sql("SELECT password FROM admin WHERE id = 3").rows.at(0).at(0).value_or("").size(), 32u);

    // A failed insert answers DataError, not success, and logs the database's reason.
    ASSERT_TRUE(db.Sql("ALTER TABLE admin ADD COLUMN must INT NOT NULL").Ok());
    // The new column has no default and velmora's insert does not name it, so the database refuses
    // the row with error 1364.
    EXPECT_EQ(Call("/AdminApi/Add", R"(["c","n","pw",1,"b",1,"e","w",""])", token), kDataError);
    EXPECT_TRUE(proc->WaitForOutput("添加管理员失败 错误信息：Error 1364", Duration(5000))) << proc->Output();
    EXPECT_EQ(Count(), "3");

    // New passwords stay out of every log line: traces (debug mode), a bad value, a bad body.
    EXPECT_EQ(Call("/AdminApi/Add", R"(["d","n","pw-bad-value","x","b",1,"e","w",""])", token),
              Status(-4, "ParamInValid"));
    // The two bad calls fail at different steps. "x" as sex is valid JSON but no number, which
    // answers ParamInValid, while the x after the closing bracket spoils the whole body, whose
    // text the log line replaces by ***.
    EXPECT_EQ(Call("/AdminApi/Add", R"(["d","n","pw-bad-body",1,"b",1,"e","w",""]x)", token), kAPIDataError);
    EXPECT_TRUE(proc->WaitForOutput("用[]interface{}反序列化***出错", Duration(5000))) << proc->Output();
    for (const char* pw : {"pw-bob", "pw-two", "pw-bad-value", "pw-bad-body"})
        EXPECT_EQ(proc->Output().find(pw), std::string::npos) << pw;
}

TEST_F(VelmoraAdmin, ALoginEndsTheSameAccountsEarlierToken) {
    ASSERT_EQ(CreateAdmin(kAdminInput).first, 0);
    Start();
    std::string first = Login("root", "s3cret-pass");
    std::string second = Login("root", "s3cret-pass");
    ASSERT_FALSE(second.empty());
    // A new login gets a new token, and the one before it stops working at once.
    EXPECT_NE(first, second);
    EXPECT_EQ(Call("/AdminApi/Get", "[1]", first), kNotLogin);
    // Numbers no login hands out and text that is no number both count as not signed in, rather
    // than as a bad parameter.
    EXPECT_EQ(Call("/AdminApi/Get", "[1]", "0"), kNotLogin);
    EXPECT_EQ(Call("/AdminApi/Get", "[1]", "not-a-number"), kNotLogin);
    // rfind with position 0 looks at the start alone, so this is a prefix test.
    EXPECT_EQ(Call("/AdminApi/Get", "[1]", second).rfind("{\"Code\":0,", 0), 0u);
}

// Many callers at once: their queries share round trips to the database, and each caller must
// still get the answer to its own call.
TEST_F(VelmoraAdmin, CallersAtOnceEachGetTheirOwnAnswer) {
    ASSERT_EQ(CreateAdmin(kAdminInput).first, 0);
    Start();
    std::string token = Login("root", "s3cret-pass");
    ASSERT_FALSE(token.empty());
    constexpr int kAccounts = 5;
    for (int i = 0; i < kAccounts; ++i) {
        std::string n = "user" + std::to_string(i);
        // Row 1 is root, so user0 gets id 2 and user4 gets id 6. The requests below compute ids
        // from this.
        ASSERT_EQ(Call("/AdminApi/Add", "[\"" + n + "\",\"" + n + "\",\"pw-" + n + "\",1,\"b\",1,\"e\",\"w\",\"\"]", token),
                  Ok("{\"id\":" + std::to_string(i + 2) + "}"));
    }
    // Per call: the request and the answer it must get.
    auto callFor = [&](int k) -> std::pair<std::string, std::string> {
        // Writes the HTTP request by hand, so that many of them can go over one kept-alive
        // connection.
        auto request = [](const std::string& target, const std::string& body, const std::string& tok) {
            return "POST " + target + " HTTP/1.1\r\nHost: t\r\n" + (tok.empty() ? "" : "token: " + tok + "\r\n") +
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        };
        // Six ids in turn, 2 to 7. For k = 9, 9 % 6 = 3 gives id 5 and user3, and 9 % 4 = 1 makes
        // it a Get. For k = 11 the id is 7, which must answer DataError.
        int id = 2 + k % (kAccounts + 1);  // the last one has no row
        std::string n = "user" + std::to_string(id - 2);
        switch (k % 4) {
            case 0:  // a wrong password
                return {request("/AdminApi/Login", "[\"" + n + "\",\"wrong\"]", ""), kDataError};
            default:
                if (id == kAccounts + 2) return {request("/AdminApi/Get", "[" + std::to_string(id) + "]", token), kDataError};
                return {request("/AdminApi/Get", "[" + std::to_string(id) + "]", token),
                        Ok("{\"account\":\"" + n + "\",\"birthday\":\"b\",\"describe\":\"\",\"email\":\"e\",\"name\":\"" + n +
                           "\",\"phone\":1,\"sex\":1,\"wechatGroup\":\"w\"}")};
        }
    };
    constexpr int kCallers = 24, kCalls = 60;
    // One slot for each thread, all made before the threads start, so they can write without a
    // lock.
    std::vector<std::string> failures(kCallers);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        // c is captured by value, because the loop variable changes while the threads run.
        callers.emplace_back([&, c] {
            support::HttpConnection conn(port);
            if (!conn.Error().empty()) { failures[c] = conn.Error(); return; }
            for (int k = 0; k < kCalls; ++k) {
                // Adding c shifts each caller by one step, so neighbouring callers ask for
                // different things at about the same time and a swapped answer is noticed.
                auto [req, want] = callFor(c + k);
                if (!conn.Send(req)) { failures[c] = "send failed"; return; }
                support::HttpResponse r = conn.Read();
                // The body must match in full, account name included. A caller stops at its first
                // mismatch, which keeps that one as the message.
                if (r.body != want) { failures[c] = "call " + std::to_string(k) + ": got " + r.body + " want " + want; return; }
            }
        });
    }
    for (auto& t : callers) t.join();
    for (int c = 0; c < kCallers; ++c) EXPECT_EQ(failures[c], "") << "caller " << c;
}

TEST_F(VelmoraAdmin, StartupEndsWithAMaskedMessageWhenAStoreIsOutOfReach) {
    support::MysqlConfig env = support::MysqlEnv();
    // The process id makes the text easy to search for and unlike the real password.
    std::string wrongPw = "wrong-" + std::to_string(::getpid());
    env.password = wrongPw;
    const std::string badDsn = support::MysqlDsn(env, db.Name());
    // Keeps the user up to the first colon and everything from the last @ on: u:wrong-42@tcp(h)/d
    // becomes u:***@tcp(h)/d. Searching from the end allows for an @ inside a password.
    const std::string maskedBad = badDsn.substr(0, badDsn.find(':') + 1) + "***" + badDsn.substr(badDsn.rfind('@'));
    // Nothing listens on this port, so connecting to it is refused at once.
    uint16_t deadRedis = support::FreePort();

    struct Case {
        const char* what;
        std::function<void(support::ConfigOptions&)> change;
        std::string want;
    };
    // Each case breaks one setting. The malformed name lacks the slash before the database, and
    // the last case keeps a working second database, so the empty admin one is the sole reason to
    // stop.
    std::vector<Case> cases = {
        {"wrong admin password", [&](auto& o) { o.adminDsn = badDsn; },
         "初始化数据库:" + maskedBad + "失败，错误信息为：Error 1045 (28000): Access denied"},
        {"wrong password of another database", [&](auto& o) { o.otherDsn = badDsn; },
         "初始化数据库:" + maskedBad + "失败，错误信息为：Error 1045"},
        {"malformed name", [&](auto& o) { o.adminDsn = "velmora:" + wrongPw + "@tcp(127.0.0.1:3306)velmora"; },
         "初始化数据库:velmora:***@tcp(127.0.0.1:3306)velmora失败，错误信息为：invalid DSN"},
        {"redis down", [&](auto& o) { o.redisAddr = "127.0.0.1:" + std::to_string(deadRedis); },
         "ping->redis:127.0.0.1:" + std::to_string(deadRedis) + "失败,DB:3，错误信息为：dial tcp 127.0.0.1:" +
             std::to_string(deadRedis) + ": connect: connection refused\n"},
        {"no admin database", [&](auto& o) { o.adminDsn = ""; o.otherDsn = db.Dsn(); },
         "admin_db的connection_string为空"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case changes its own copy, so no setting carries over into the next.
        support::ConfigOptions o = options;
        c.change(o);
        std::string config = support::ConfigYaml(o);
        // "database: 0" is 11 characters long. Database 3 shows that the message of the Redis case
        // reports the configured number. If the text were missing from the configuration, replace
        // would throw.
        config.replace(config.find("database: 0"), 11, "database: 3");
        Spawn({}, config);
        auto status = proc->Wait(Duration(15000));
        ASSERT_TRUE(status) << proc->Output();
        EXPECT_TRUE(status->Exited(1)) << status->Text();
        std::string err = proc->Stderr();
        EXPECT_NE(err.find(c.want), std::string::npos) << err;
        EXPECT_EQ(proc->Output().find(wrongPw), std::string::npos) << "password in the output";
        // The process must end without leaving anything listening on its port.
        EXPECT_FALSE(support::PortAccepts(port));
    }
}

TEST_F(VelmoraAdmin, APortInUseEndsTheProcessAfterTheStoreSteps) {
    // The test takes velmora's port on the loopback address before starting it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    // Spawn and not Start, whose wait for the port would be met by the test's own socket.
    Spawn();
    auto status = proc->Wait(Duration(30000));
    ::close(fd);
    ASSERT_TRUE(status) << proc->Output();
    EXPECT_TRUE(status->Exited(1)) << status->Text();
    // Like the other start-up aborts: once, time-stamped, on standard error (debug mode is on).
    static const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ListenAndServe失败，错误信息为：)"
                                 R"(listen tcp 127\.0\.0\.1:\d+: bind: address already in use\n)");
    std::string err = proc->Stderr();
    auto found = std::sregex_iterator(err.begin(), err.end(), line);
    // Exactly one line with the time stamp; the next check adds that the text appears nowhere
    // else, not even without a stamp.
    EXPECT_EQ(std::distance(found, std::sregex_iterator()), 1) << err;
    EXPECT_EQ(err.find("ListenAndServe失败"), err.rfind("ListenAndServe失败")) << err;
    std::error_code ec;  // standard error only: no log file carries it
    for (auto& f : std::filesystem::recursive_directory_iterator(dir / "LOG", ec)) {
        if (f.is_regular_file()) {
            EXPECT_EQ(support::ReadFile(f.path()).find("ListenAndServe"), std::string::npos) << f.path();
        }
    }
    // If the log directory could not be opened, the loop would have looked at nothing; this keeps
    // that from passing.
    EXPECT_FALSE(ec) << ec.message();
    // The table exists and is empty, so the database step ran before the attempt to listen.
    EXPECT_EQ(db.Sql("SELECT count(*) FROM admin").rows.at(0).at(0).value_or(""), "0");  // the table was made
}

// A MariaDB of this test's own (the shared one serves other tests), stopped and started
// with scripts/services.sh while velmora runs.
class PrivateMariaDB {
public:
    // Picks the port and makes the directory, which must exist before Run sends output into it.
    // The server itself starts with Run.
    explicit PrivateMariaDB(const std::filesystem::path& dir) : dir_(dir), port_(support::FreePort()) {
        std::filesystem::create_directories(dir_);
    }
    // Runs at every way out of the test, a failed assertion included, so no server is left behind.
    ~PrivateMariaDB() { Run("stop-mysql"); }
    // True only if the script ends with status 0. Its output is appended to services.log, which
    // Log returns for failure messages.
    bool Run(const std::string& command) {
        std::string script = SERVICES_SH;
        std::string cmd = "SERVICES_DIR='" + dir_.string() + "' MYSQL_PORT=" + std::to_string(port_) + " '" + script +
                          "' " + command + " >> '" + (dir_ / "services.log").string() + "' 2>&1";
        return std::system(cmd.c_str()) == 0;
    }
    // The same credentials as the shared server, but this port and the database name velmora.
    std::string Dsn() const {
        support::MysqlConfig c = support::MysqlEnv();
        c.port = port_;
        return support::MysqlDsn(c, "velmora");
    }
    std::string Log() const { return support::ReadFile(dir_ / "services.log"); }

private:
    std::filesystem::path dir_;
    uint16_t port_;
};

TEST_F(VelmoraAdmin, AnswersDataErrorWhileTheDatabaseIsDownAndRecoversWithoutRestart) {
    PrivateMariaDB mysql(dir / "mysql");
    ASSERT_TRUE(mysql.Run("start-mysql")) << mysql.Log();
    // Set before CreateAdmin and Start, so both use the private server.
    options.adminDsn = mysql.Dsn();
    options.otherDsn = "";
    ASSERT_EQ(CreateAdmin(kAdminInput).first, 0) << support::ReadFile(dir / "create-admin.err");
    Start();
    std::string token = Login("root", "s3cret-pass");
    // Kept as the reference: after the restart the same call must give exactly this answer.
    const std::string row = Call("/AdminApi/Get", "[1]", token);
    ASSERT_EQ(row.rfind("{\"Code\":0,", 0), 0u) << row;

    ASSERT_TRUE(mysql.Run("stop-mysql")) << mysql.Log();
    // DataError and not NotLogin: the token is still accepted while the admin database is gone.
    EXPECT_EQ(Call("/AdminApi/Get", "[1]", token), kDataError);
    // The right password gets the same answer as a wrong one while the row cannot be read.
    EXPECT_EQ(Call("/AdminApi/Login", R"(["root","s3cret-pass"])"), kDataError);

    ASSERT_TRUE(mysql.Run("start-mysql")) << mysql.Log();
    // The very first call after the restart must succeed, without a retry in the test, so
    // connections that died with the old server may not cost a caller its answer.
    EXPECT_EQ(Call("/AdminApi/Get", "[1]", token), row) << LogText();
    EXPECT_TRUE(proc->Running());
}

}  // namespace
