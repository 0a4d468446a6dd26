// The accounts of daily operation end to end: two velmoras on one scratch database and one
// Redis token store, argon2id passwords of at least 12 bytes, and the audit trail they leave.
#include <gtest/gtest.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/support/velmoraFixture.h"

namespace {

using support::Duration;

const std::string kOk = R"({"Code":0,"Status":0,"Message":"","Value":null})";
const std::string kApiDataError = R"({"Code":-9,"Status":0,"Message":"APIDataError","Value":null})";
const std::string kNotLogin = R"({"Code":-20,"Status":0,"Message":"NotLogin","Value":null})";
const std::string kDataError = R"({"Code":-31,"Status":0,"Message":"DataError","Value":null})";

// Every password a test sends: none may reach the audit table or a log.
const char* kRootPass = "Root-Pass-Q7x!2v";       // stored as MD5 first
const char* kOpsPass = "Ops-Initial-9kZ#";
const char* kOpsChanged = "Ops-Changed-4mW$";
const char* kOpsReset = "Ops-Reset-8pT%zz";
const char* kWrongPass = "Wrong-Guess-3nB&";
const char* kShortPass = "short-7";

using support::PostFrom;

std::string TokenOf(const std::string& body) {
    static const std::regex shape(R"re(^\{"Code":0,"Status":0,"Message":"","Value":\{"Token":"(-?[1-9][0-9]*)"\}\}$)re");
    std::smatch m;
    return std::regex_match(body, m, shape) ? m[1].str() : "";
}

// One velmora in its own working directory.
struct Instance {
    explicit Instance(const char* dirPrefix) : dir(dirPrefix) {}
    support::WorkDir dir;
    uint16_t port = 0;
    std::optional<support::Process> proc;

    void Start(const std::string& config) {
        dir.WriteConfig(config);
        proc.emplace(support::Process::SpawnIn(VELMORA_BIN, dir.Path()));
        ASSERT_TRUE(proc->WaitForPort(port, Duration(30000))) << proc->Output();
    }
    std::string Call(const std::string& op, const std::string& body, const std::string& token = "",
                     const char* from = "127.0.0.1", const std::string& headers = "") {
        std::string h = headers + (token.empty() ? "" : "token: " + token + "\r\n");
        return PostFrom(from, port, "/AdminApi/" + op, body, h);
    }
    std::string Login(const std::string& account, const std::string& password, const char* from = "127.0.0.1",
                      const std::string& headers = "") {
        return Call("Login", "[\"" + account + "\",\"" + password + "\"]", "", from, headers);
    }
    std::string Logs() const {
        std::string all = proc ? proc->Output() : "";
        std::error_code ec;
        for (auto& e : std::filesystem::recursive_directory_iterator(dir.Path() / "LOG", ec))
            if (e.is_regular_file()) all += support::ReadFile(e.path());
        return all;
    }
};

class VelmoraAccounts : public ::testing::Test {
protected:
    void SetUp() override {
        prefix = "e2e:accounts:" + std::to_string(::getpid()) + ":";
        a.port = support::FreePort();
        b.port = support::FreePort();
    }
    void TearDown() override {
        std::string cmd = "redis-cli -h " + support::RedisAddr().substr(0, support::RedisAddr().find(':')) + " -p " +
                          support::RedisAddr().substr(support::RedisAddr().find(':') + 1) + " --scan --pattern '" +
                          prefix + "*' | xargs -r redis-cli -h " +
                          support::RedisAddr().substr(0, support::RedisAddr().find(':')) + " -p " +
                          support::RedisAddr().substr(support::RedisAddr().find(':') + 1) + " DEL >/dev/null";
        (void)std::system(cmd.c_str());
    }
    std::string Config(const Instance& i, const std::string& extra = "") {
        support::ConfigOptions o;
        o.adminDsn = db.Dsn();
        o.webServerAddress = "127.0.0.1:" + std::to_string(i.port);
        o.extraRootKeys = "  token_store: redis\n  token_key_prefix: \"" + prefix +
                          "\"\n  password_hash: argon2id\n  password_min_length: 12\n" + extra;
        return support::ConfigYaml(o);
    }
    std::string One(const std::string& sql) {
        auto r = db.Sql(sql);
        EXPECT_TRUE(r.Ok()) << r.error << " in " << sql;
        return r.rows.empty() || r.rows[0].empty() ? "" : r.rows[0][0].value_or("NULL");
    }
    // An account written straight into the table, its password as the MD5 digest of old.
    std::string Seed(const std::string& account, const char* password) {
        auto r = db.Sql("INSERT INTO admin (account, name, password, sex, birthday, phone, email, wechat_group, "
                        "`describe`) VALUES ('" + account + "', 'n', UPPER(MD5('" + password +
                        "')), 1, '1990-01-01', 13800000000, 'x@example.com', 'g', '')");
        EXPECT_TRUE(r.Ok()) << r.error;
        return One("SELECT MAX(id) FROM admin");
    }
    std::string AuditDump() {
        auto r = db.Sql("SELECT * FROM admin_audit");
        std::string all;
        for (const auto& row : r.rows)
            for (const auto& v : row) all += v.value_or("NULL") + "|";
        return all;
    }

    support::ScratchDatabase db{"accounts"};
    std::string prefix;
    Instance a{"velmora_accounts_a"}, b{"velmora_accounts_b"};
};

TEST_F(VelmoraAccounts, EveryOperationWithItsErrorsRevocationOnBothInstancesAndAnAuditWithoutSecrets) {
    ASSERT_NO_FATAL_FAILURE(a.Start(Config(a)));
    ASSERT_NO_FATAL_FAILURE(b.Start(Config(b)));
    // The audit table is made at start-up, the flag column added to the existing table.
    EXPECT_EQ(One("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                  "table_name = 'admin' AND column_name = 'disabled'"),
              "1");
    std::string rootId = Seed("root", kRootPass);

    // An MD5 row signs in, is rewritten as argon2id, and signs in again.
    std::string root = TokenOf(a.Login("root", kRootPass));
    ASSERT_FALSE(root.empty());
    std::string stored = One("SELECT password FROM admin WHERE id = " + rootId);
    EXPECT_TRUE(std::regex_match(stored, std::regex(R"(^\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]+\$[A-Za-z0-9+/]+$)")))
        << stored;
    EXPECT_FALSE(TokenOf(b.Login("root", kRootPass)).empty());  // a new login: the first ends
    EXPECT_EQ(a.Call("Get", "[" + rootId + "]", root), kNotLogin);
    root = TokenOf(a.Login("ROOT", kRootPass));
    ASSERT_FALSE(root.empty());

    // Add: short passwords are refused; the new account's password is an argon2id string.
    const std::string fields = R"("Ops",1,"1990-02-03",13900000000,"o@example.com","grp","d")";
    EXPECT_EQ(a.Call("Add", "[\"ops\",\"Ops\",\"" + std::string(kShortPass) + "\",1,\"b\",1,\"e\",\"w\",\"\"]", root),
              kApiDataError);
    std::string added = a.Call("Add", "[\"ops\",\"Ops\",\"" + std::string(kOpsPass) + "\",1,\"b\",1,\"e\",\"w\",\"\"]", root);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(added, m, std::regex(R"(^\{"Code":0,"Status":0,"Message":"","Value":\{"id":([0-9]+)\}\}$)")))
        << added;
    std::string opsId = m[1].str();
    EXPECT_EQ(One("SELECT LEFT(password, 10) FROM admin WHERE id = " + opsId), "$argon2id$");

    // List: id order, Get's keys with id and disabled, never a digest; page bounds.
    std::string list = b.Call("List", "[0,0]", root);
    EXPECT_EQ(list.find("password"), std::string::npos) << list;
    EXPECT_EQ(list.find("argon2"), std::string::npos) << list;
    EXPECT_NE(list.find(R"({"Code":0,"Status":0,"Message":"","Value":{"Items":[{"account":"root","birthday":"1990-01-01",)"
                        R"("describe":"","disabled":false,"email":"x@example.com","id":)" + rootId),
              std::string::npos)
        << list;
    EXPECT_NE(list.find(R"("id":)" + opsId + R"(,"name":"Ops","phone":1,"sex":1,"wechatGroup":"w"}],"Total":2}})"),
              std::string::npos)
        << list;
    EXPECT_NE(a.Call("List", "[1,1]", root).find(R"("Items":[{"account":"ops")"), std::string::npos);
    for (const char* bad : {"[-1,10]", "[0,-1]", "[0,201]"}) EXPECT_EQ(a.Call("List", bad, root), kApiDataError) << bad;
    EXPECT_NE(a.Call("List", "[0,200]", root).find(R"("Total":2)"), std::string::npos);

    // Update: the checks of Add, an unknown id, then the change.
    EXPECT_EQ(a.Call("Update", "[" + opsId + R"(,"",1,"b",1,"e","w",""])", root), kApiDataError);
    EXPECT_EQ(a.Call("Update", "[" + opsId + R"(,"n",0,"b",1,"e","w",""])", root), kApiDataError);
    EXPECT_EQ(a.Call("Update", "[999999," + fields + "]", root), kDataError);
    EXPECT_EQ(a.Call("Update", "[" + opsId + "," + fields + "]", root), kOk);
    EXPECT_EQ(b.Call("Get", "[" + opsId + "]", root),
              R"({"Code":0,"Status":0,"Message":"","Value":{"account":"ops","birthday":"1990-02-03","describe":"d",)"
              R"("email":"o@example.com","name":"Ops","phone":13900000000,"sex":1,"wechatGroup":"grp"}})");

    // ChangePassword keeps the caller's own login; a wrong old password is refused.
    std::string ops = TokenOf(b.Login("ops", kOpsPass));
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(b.Call("ChangePassword", "[\"" + std::string(kWrongPass) + "\",\"" + kOpsChanged + "\"]", ops), kDataError);
    EXPECT_EQ(b.Call("ChangePassword", "[\"" + std::string(kOpsPass) + "\",\"" + kShortPass + "\"]", ops), kApiDataError);
    EXPECT_EQ(b.Call("ChangePassword", "[\"" + std::string(kOpsPass) + "\",\"\"]", ops), kApiDataError);
    EXPECT_EQ(b.Call("ChangePassword", "[\"" + std::string(kOpsPass) + "\",\"" + kOpsChanged + "\"]", ops), kOk);
    EXPECT_NE(a.Call("Get", "[" + opsId + "]", ops), kNotLogin);
    EXPECT_EQ(a.Login("ops", kOpsPass), kDataError);

    // ResetPassword ends the target's login on both instances at once.
    EXPECT_EQ(a.Call("ResetPassword", "[999999,\"" + std::string(kOpsReset) + "\"]", root), kDataError);
    EXPECT_EQ(a.Call("ResetPassword", "[" + opsId + ",\"" + kShortPass + "\"]", root), kApiDataError);
    EXPECT_EQ(a.Call("ResetPassword", "[" + opsId + ",\"" + kOpsReset + "\"]", root), kOk);
    EXPECT_EQ(b.Call("Get", "[" + opsId + "]", ops), kNotLogin);
    EXPECT_EQ(a.Call("Get", "[" + opsId + "]", ops), kNotLogin);
    EXPECT_EQ(b.Login("ops", kOpsChanged), kDataError);
    ops = TokenOf(b.Login("ops", kOpsReset));
    ASSERT_FALSE(ops.empty());

    // Disable: not oneself, not an unknown id; the target's login ends on both and its sign-in
    // answers as a wrong password does. Enable lets it in again.
    EXPECT_EQ(a.Call("Disable", "[" + rootId + "]", root), kApiDataError);
    EXPECT_EQ(a.Call("Disable", "[999999]", root), kDataError);
    EXPECT_EQ(a.Call("Enable", "[999999]", root), kDataError);
    EXPECT_EQ(a.Call("Disable", "[" + opsId + "]", root), kOk);
    EXPECT_EQ(b.Call("Get", "[" + opsId + "]", ops), kNotLogin);
    EXPECT_EQ(a.Call("Get", "[" + opsId + "]", ops), kNotLogin);
    EXPECT_EQ(b.Login("ops", kOpsReset), kDataError);
    EXPECT_NE(a.Call("List", "[0,0]", root).find(R"("disabled":true)"), std::string::npos);
    EXPECT_EQ(a.Call("Enable", "[" + opsId + "]", root), kOk);
    ops = TokenOf(b.Login("ops", kOpsReset));
    ASSERT_FALSE(ops.empty());
    // The last enabled account cannot be disabled (root's flag set behind the service's back).
    ASSERT_TRUE(db.Sql("UPDATE admin SET disabled = 1 WHERE id = " + rootId).Ok());
    EXPECT_EQ(a.Call("Disable", "[" + opsId + "]", root), kApiDataError);
    EXPECT_EQ(One("SELECT disabled FROM admin WHERE id = " + opsId), "0");
    ASSERT_TRUE(db.Sql("UPDATE admin SET disabled = 0 WHERE id = " + rootId).Ok());

    // Logout on one instance is refused on the other at the next call.
    EXPECT_EQ(b.Call("Logout", "[]", ops), kOk);
    EXPECT_EQ(a.Call("Get", "[" + opsId + "]", ops), kNotLogin);
    EXPECT_EQ(b.Call("Logout", "[]", ops), kNotLogin);
    EXPECT_EQ(a.Login("nobody", kWrongPass), kDataError);

    // The trail, newest first: the Logout, then what came before it.
    std::string audit = a.Call("Audit", "[0,3]", root);
    EXPECT_NE(audit.find(R"({"Code":0,"Status":0,"Message":"","Value":{"Items":[)"), std::string::npos) << audit;
    EXPECT_NE(audit.find(R"("actorAccount":"ops","actorId":)" + opsId + R"(,"address":"127.0.0.1","at":)"),
              std::string::npos)
        << audit;
    for (const char* bad : {"[-1,10]", "[0,-1]", "[0,201]"}) EXPECT_EQ(a.Call("Audit", bad, root), kApiDataError) << bad;
    // Sign-in records are written a moment later, in batches.
    ASSERT_TRUE(support::WaitUntil([&] { return One("SELECT COUNT(*) FROM admin_audit WHERE actor_account = 'nobody'") == "1"; },
                                   Duration(10000)));
    auto count = [&](const std::string& op, const std::string& outcome) {
        return One("SELECT COUNT(*) FROM admin_audit WHERE operation = '" + op + "' AND outcome = '" + outcome + "'");
    };
    EXPECT_EQ(count("Add", "success"), "1");
    EXPECT_EQ(count("Update", "success"), "1");
    EXPECT_EQ(count("Update", "not found"), "1");
    EXPECT_EQ(count("ChangePassword", "success"), "1");
    EXPECT_EQ(count("ChangePassword", "wrong password"), "1");
    EXPECT_EQ(count("ResetPassword", "success"), "1");
    EXPECT_EQ(count("ResetPassword", "not found"), "1");
    EXPECT_EQ(count("Disable", "success"), "1");
    EXPECT_EQ(count("Disable", "refused"), "2");  // oneself, the last enabled
    EXPECT_EQ(count("Enable", "success"), "1");
    EXPECT_EQ(count("Logout", "success"), "1");
    EXPECT_EQ(count("Login", "disabled"), "1");
    EXPECT_EQ(count("Login", "wrong password"), "3");  // ops' first, then its changed one after the reset, nobody
    EXPECT_EQ(count("Login", "success"), "6");
    EXPECT_EQ(One("SELECT CONCAT(actor_id, ' ', target_id, ' ', address) FROM admin_audit WHERE operation = 'Add'"),
              rootId + " " + opsId + " 127.0.0.1");
    EXPECT_EQ(One("SELECT COUNT(*) FROM admin_audit WHERE at BETWEEN (UNIX_TIMESTAMP() - 300) * 1000 AND "
                  "(UNIX_TIMESTAMP() + 5) * 1000"),
              One("SELECT COUNT(*) FROM admin_audit"));
    // No password, digest or token anywhere in the trail or the logs.
    std::string dump = AuditDump();
    std::string logs = a.Logs() + b.Logs();
    for (const char* p : {kRootPass, kOpsPass, kOpsChanged, kOpsReset, kWrongPass, kShortPass}) {
        EXPECT_EQ(dump.find(p), std::string::npos) << p;
        EXPECT_EQ(logs.find(p), std::string::npos) << p;
    }
    EXPECT_EQ(dump.find("argon2"), std::string::npos);
    EXPECT_EQ(dump.find(root), std::string::npos);
    EXPECT_EQ(logs.find(root), std::string::npos);
}

// The throttle counts what the database matches and the caller a trusted proxy names.
TEST_F(VelmoraAccounts, ThrottleCountsTheMatchedAccountAndTheCallerBehindATrustedProxy) {
    // Outside debug mode: admission judges the same caller. The proxy itself is not admitted.
    std::string config = Config(a, "  trusted_proxies: [\"127.0.0.1\"]\n  admitted_ips: [\"198.51.100.0/24\", "
                                   "\"127.0.0.2\", \"127.0.0.3\"]\n");
    config.replace(config.find("debug: true"), 11, "debug: false");
    ASSERT_NO_FATAL_FAILURE(a.Start(config));
    Seed("bob", kRootPass);
    Seed("alice", kRootPass);
    auto xff = [](const std::string& v) { return "X-Forwarded-For: " + v + "\r\n"; };
    const std::string kForbid = R"({"Code":-11,"Status":0,"Message":"IPForbid","Value":null})";

    EXPECT_EQ(a.Login("bob", kWrongPass), kForbid);  // the proxy, with nobody behind it
    EXPECT_EQ(a.Login("bob", kWrongPass, "127.0.0.1", xff("203.0.113.5")), kForbid);
    EXPECT_EQ(a.Login("bob", kWrongPass, "127.0.0.4", xff("198.51.100.7")), kForbid);  // not trusted: itself

    // Accented and cased spellings the collation matches to bob share one count of 5.
    const char* spellings[] = {"bob", "b\u00f3b", "B\u00d3B", "b\u00f6b ", "BOB"};
    for (const char* s : spellings)
        EXPECT_EQ(a.Login(s, kWrongPass, "127.0.0.1", xff("198.51.100.7")), kDataError) << s;
    EXPECT_EQ(a.Login("b\u00f2b", kRootPass, "127.0.0.1", xff("198.51.100.7")), kDataError);  // refused now
    EXPECT_EQ(a.Login("bob", kRootPass, "127.0.0.1", xff("198.51.100.7")), kDataError);
    // Another caller behind the same proxy is not held up; nor is a forged entry left of it.
    EXPECT_FALSE(TokenOf(a.Login("bob", kRootPass, "127.0.0.1", xff("198.51.100.8"))).empty());
    EXPECT_FALSE(TokenOf(a.Login("bob", kRootPass, "127.0.0.1", xff("198.51.100.7, 198.51.100.9"))).empty());
    // A proxy of the chain that is trusted is passed over: the caller is the one before it.
    EXPECT_EQ(a.Login("bob", kRootPass, "127.0.0.1", xff("198.51.100.7, 127.0.0.1")), kDataError);

    // An untrusted peer's X-Forwarded-For is not read: its guesses count against itself.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(a.Login("alice", kWrongPass, "127.0.0.2", xff("198.51.100." + std::to_string(20 + i))), kDataError);
    EXPECT_EQ(a.Login("alice", kRootPass, "127.0.0.2", xff("198.51.100.30")), kDataError);
    EXPECT_FALSE(TokenOf(a.Login("alice", kRootPass, "127.0.0.3")).empty());

    ASSERT_TRUE(support::WaitUntil(
        [&] { return One("SELECT COUNT(*) FROM admin_audit WHERE operation = 'Login'") == "17"; }, Duration(10000)));
    EXPECT_EQ(One("SELECT COUNT(*) FROM admin_audit WHERE outcome = 'throttled' AND address = '198.51.100.7'"), "3");
    EXPECT_EQ(One("SELECT COUNT(*) FROM admin_audit WHERE outcome = 'throttled' AND address = '127.0.0.2'"), "1");
    EXPECT_EQ(One("SELECT COUNT(*) FROM admin_audit WHERE address = '127.0.0.1'"), "0");
    // The warn line names the spelling that reached the limit, and the caller behind the proxy.
    EXPECT_NE(a.Logs().find("Sign-in of account BOB from 198.51.100.7 refused"), std::string::npos) << a.Logs();
    EXPECT_NE(a.Logs().find("请求的IP：127.0.0.1无效"), std::string::npos);
}

}  // namespace
