// TLS on the services' hops: velmora's HTTPS listener, and both services' MySQL connections with
// the data-source name's tls parameter, against the local MariaDB (TLS on its port) and the
// throw-away test CA of scripts/services.sh.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "tessel/webUtil/curlLib.h"
#include "tests/quistelSupport/quistelSupport.h"
#include "tests/support/mysqlProxy.h"
#include "tests/support/support.h"
#include "tests/support/velmoraFixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using support::Duration;

// The test CA's folder (services.sh env: TLS_DIR).
fs::path TlsDir() {
    const char* d = std::getenv("TLS_DIR");
    if (d && *d) return d;
    const char* s = std::getenv("SERVICES_DIR");
    return fs::path(s && *s ? s : "/tmp/velmora-services") / "tls";
}

// SSL_CERT_FILE for this process and the programs it starts: OpenSSL's default trust store,
// which both services use, becomes the given file.
class TrustStore {
public:
    explicit TrustStore(const fs::path& caFile) { ::setenv("SSL_CERT_FILE", caFile.c_str(), 1); }
    ~TrustStore() { ::unsetenv("SSL_CERT_FILE"); }
};

// One HTTPS exchange through libcurl, verified against caFile (peer and host name).
struct HttpsResult {
    CURLcode code = CURLE_OK;
    std::string error;
    long status = 0;
    long newConnections = 0;  // connections this request opened (0: it reused one)
    std::string body;
};

class HttpsClient {
public:
    explicit HttpsClient(const fs::path& caFile) : ca_(caFile.string()) {
        auto lib = webUtil::LoadCurl();
        if (!lib.Ok()) throw std::runtime_error("libcurl: " + lib.Err().Text());
        curl_ = lib.Value();
        h_ = curl_->easy_init();
    }
    ~HttpsClient() { curl_->easy_cleanup(h_); }
    // Keeps the handle (and its connection) between requests.
    HttpsResult Post(const std::string& url, const std::string& body, long sslVersion = CURL_SSLVERSION_DEFAULT) {
        HttpsResult r;
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_->easy_setopt(h_, CURLOPT_URL, url.c_str());
        curl_->easy_setopt(h_, CURLOPT_CAINFO, ca_.c_str());
        curl_->easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_->easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_->easy_setopt(h_, CURLOPT_SSLVERSION, sslVersion);
        curl_->easy_setopt(h_, CURLOPT_POSTFIELDS, body.c_str());
        curl_->easy_setopt(h_, CURLOPT_POSTFIELDSIZE, long(body.size()));
        curl_->easy_setopt(h_, CURLOPT_TIMEOUT, 10L);
        curl_->easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf);
        curl_->easy_setopt(h_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* out) {
            static_cast<std::string*>(out)->append(p, size * n);
            return size * n;
        });
        curl_->easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
        r.code = curl_->easy_perform(h_);
        r.error = errbuf[0] ? errbuf : curl_->easy_strerror(r.code);
        curl_->easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
        curl_->easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &r.newConnections);
        return r;
    }

private:
    const webUtil::CurlLib* curl_;
    CURL* h_;
    std::string ca_;
};

// openssl s_client against the port with the given options: what it printed (both streams).
std::string SClient(uint16_t port, const std::string& options) {
    std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + options +
                      " </dev/null 2>&1";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

const std::string kDataError = R"({"Code":-31,"Status":0,"Message":"DataError","Value":null})";

class VelmoraHttps : public support::VelmoraFixture {
protected:
    VelmoraHttps() : VelmoraFixture("https", "velmora_https") {}
    void Spawn(const std::string& certFile, const std::string& keyFile, const std::string& program = VELMORA_BIN,
               std::vector<std::pair<std::string, std::string>> env = {}) {
        options.extraRootKeys = "  tls_cert_file: \"" + certFile + "\"\n  tls_key_file: \"" + keyFile + "\"\n";
        SpawnProgram(program, std::move(env));
    }
    std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
};

TEST_F(VelmoraHttps, AnswersHttpsVerifiedByTheTestCaAndOnlyHttps) {
    Spawn((TlsDir() / "server.pem").string(), (TlsDir() / "server-key.pem").string());
    ASSERT_TRUE(proc->WaitForPort(port, Duration(30000))) << proc->Output();

    HttpsClient client(TlsDir() / "ca.pem");
    HttpsResult first = client.Post(Url("/AdminApi/Login"), R"(["nobody","pw"])");
    ASSERT_EQ(first.code, CURLE_OK) << first.error;
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, kDataError);
    // The same routes, and the connection kept alive between requests.
    HttpsResult second = client.Post(Url("/AdminApi/Login"), R"(["nobody","pw"])");
    ASSERT_EQ(second.code, CURLE_OK) << second.error;
    EXPECT_EQ(second.body, kDataError);
    EXPECT_EQ(second.newConnections, 0) << "the second request opened a connection of its own";

    // TLS 1.2 is served too (with its own cipher list).
    HttpsClient tls12(TlsDir() / "ca.pem");
    HttpsResult v12 = tls12.Post(Url("/AdminApi/Login"), R"(["nobody","pw"])",
                                 long(CURL_SSLVERSION_TLSv1_2) | long(CURL_SSLVERSION_MAX_TLSv1_2));
    EXPECT_EQ(v12.code, CURLE_OK) << v12.error;
    EXPECT_EQ(v12.body, kDataError);
    // TLS 1.1 is refused even to a client that would take it; TLS 1.2 offers only the forward
    // secret AEAD suites, and the client's order of preference decides among them.
    EXPECT_NE(SClient(port, "-tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'").find("alert protocol version"), std::string::npos);
    EXPECT_NE(SClient(port, "-tls1_2 -cipher AES128-SHA").find("alert handshake failure"), std::string::npos);
    for (const char* first : {"ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-AES128-GCM-SHA256"}) {
        std::string prefs = std::string(first) + ":ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256";
        EXPECT_NE(SClient(port, "-tls1_2 -cipher " + prefs).find(std::string("Cipher is ") + first), std::string::npos)
            << first;
    }

    // A client that does not trust the certificate gets no answer.
    HttpsClient stranger(TlsDir() / "untrusted-ca.pem");
    HttpsResult refused = stranger.Post(Url("/AdminApi/Login"), "[]");
    EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION) << refused.error;

    // Plain HTTP on the port: the connection closes without an HTTP answer.
    support::HttpResponse plain = support::HttpPost(port, "/AdminApi/Login", R"(["nobody","pw"])", {}, 5s);
    EXPECT_FALSE(plain.Ok());
    EXPECT_EQ(plain.status, 0) << plain.body;
    EXPECT_TRUE(support::WaitUntil([&] { return LogText().find("http: TLS handshake error from 127.0.0.1: ") != std::string::npos; }, 5s))
        << LogText();

    // Still serving after them, and an orderly stop with a kept-alive TLS connection open.
    HttpsResult after = client.Post(Url("/AdminApi/Login"), R"(["nobody","pw"])");
    EXPECT_EQ(after.body, kDataError) << after.error;
    EXPECT_TRUE(proc->Stop(Duration(10000)).Exited(0));
}

// A client that connects and never starts its handshake is held no longer than the handshake time-out.
TEST_F(VelmoraHttps, AHandshakeThatNeverComesEndsAtTheHeaderTimeOut) {
    Spawn((TlsDir() / "server.pem").string(), (TlsDir() / "server-key.pem").string(), VELMORA_TEST_SERVER_BIN,
          {{"VELMORA_TEST_SHORT_TIMEOUTS", "1"}});  // handshake: 1 s
    ASSERT_TRUE(proc->WaitForPort(port, Duration(30000))) << proc->Output();
    support::HttpConnection silent(port, 5s);
    ASSERT_EQ(silent.Error(), "");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.Closed(std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// Resident memory of pid in KiB.
long RssKiB(pid_t pid) {
    std::string status = support::ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t p = status.find("VmRSS:");
    return p == std::string::npos ? 0 : std::stol(status.substr(p + 6));
}

// Silent connections to the HTTPS port cost no TLS state: memory stays near idle and is given
// back once they close. Past the per-address cap of handshakes a connection is closed at once,
// and a folded line says so.
TEST_F(VelmoraHttps, SilentConnectionsCostNoTlsStateAndThoseBeyondTheCapAreClosed) {
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_max < 4000) GTEST_SKIP() << "this test needs 4000 descriptors";
    rlimit raised{own.rlim_max, own.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &raised);
    options.extraRootKeys = "  tls_cert_file: \"" + (TlsDir() / "server.pem").string() + "\"\n  tls_key_file: \"" +
                            (TlsDir() / "server-key.pem").string() + "\"\n  tls_max_handshakes: 4000\n  tls_max_handshakes_per_address: 2000\n";
    SpawnProgram(VELMORA_BIN);
    ASSERT_TRUE(proc->WaitForPort(port, Duration(30000))) << proc->Output();
    HttpsClient client(TlsDir() / "ca.pem");
    for (int i = 0; i < 20; ++i) ASSERT_EQ(client.Post(Url("/AdminApi/Login"), R"(["nobody","pw"])").body, kDataError);
    std::this_thread::sleep_for(300ms);
    const long idle = RssKiB(proc->Pid());

    std::vector<int> silent;
    struct CloseAll {
        std::vector<int>& fds;
        ~CloseAll() {
            for (int fd : fds) ::close(fd);
        }
    } closeAll{silent};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 2500; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    }
    const std::string refused =
        "http: connection from 127.0.0.1 refused: 2000 TLS handshakes under way from this address, the most allowed";
    EXPECT_TRUE(support::WaitUntil([&] { return LogText().find(refused) != std::string::npos; }, Duration(5000)))
        << LogText();
    const long peak = RssKiB(proc->Pid());
    EXPECT_LE(peak, idle + 30 * 1024) << "idle " << idle << " KiB";
    for (int fd : silent) ::close(fd);
    silent.clear();
    EXPECT_TRUE(support::WaitUntil([&] {
        return HttpsClient(TlsDir() / "ca.pem").Post(Url("/AdminApi/Login"), R"(["nobody","pw"])").body == kDataError;
    }, Duration(5000)));
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer's allocator holds freed memory in quarantine: only a plain build's RSS says
    // whether the memory went back.
    EXPECT_TRUE(support::WaitUntil([&] { return RssKiB(proc->Pid()) <= idle + 5 * 1024; }, Duration(5000)))
        << "idle " << idle << " KiB, peak " << peak << " KiB, now " << RssKiB(proc->Pid()) << " KiB";
#endif
}

// A certificate that expires within 14 days: a warning at start-up, and its expiry as a gauge.
TEST_F(VelmoraHttps, AnExpiringCertificateIsWarnedOfAndItsExpiryIsAGauge) {
    const std::string cert = (dir.Path() / "soon.pem").string(), key = (dir.Path() / "soon-key.pem").string();
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3 "
                           "-subj /CN=127.0.0.1 -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1").c_str()),
              0);
    Spawn(cert, key);
    ASSERT_TRUE(proc->WaitForPort(port, Duration(30000))) << proc->Output();
    EXPECT_TRUE(support::WaitUntil([&] { return LogText().find("The TLS certificate " + cert + " expires on ") != std::string::npos; },
                                   Duration(5000)))
        << LogText();
    EXPECT_NE(LogText().find(" days; replace it and restart velmora"), std::string::npos) << LogText();
    std::string page;
    if (FILE* f = ::popen(("curl -sk https://127.0.0.1:" + std::to_string(port) + "/metrics").c_str(), "r")) {
        char buf[4096];
        while (size_t n = std::fread(buf, 1, sizeof buf, f)) page.append(buf, n);
        ::pclose(f);
    }
    size_t at = page.find("\nvelmora_tls_cert_not_after_seconds ");
    ASSERT_NE(at, std::string::npos) << page;
    double notAfter = std::stod(page.substr(at + 36));
    double in = notAfter - double(std::time(nullptr));
    EXPECT_GT(in, 2 * 86400.0);
    EXPECT_LE(in, 3 * 86400.0);
}

TEST_F(VelmoraHttps, StartupEndsWhenTheCertificateOrKeyCannotServe) {
    const std::string cert = (TlsDir() / "server.pem").string();
    const std::string key = (TlsDir() / "server-key.pem").string();
    dir.WriteFile("garbage-key.pem", "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
    const std::string garbage = (dir / "garbage-key.pem").string();
    struct Case {
        std::string cert, key;
        std::vector<std::string> message;  // pieces the one line on standard error holds
    };
    const std::vector<Case> cases = {
        {cert, "", {"HTTPS (tls_cert_file, tls_key_file): only tls_cert_file is set"}},
        {"", key, {"only tls_key_file is set"}},
        {cert, "/nonexistent/key.pem", {"cannot read the key file \"/nonexistent/key.pem\": No such file or directory"}},
        {cert, dir.Path().string(), {"cannot read the key file", "Is a directory"}},
        {"/nonexistent/cert.pem", key, {"cannot read the certificate file \"/nonexistent/cert.pem\""}},
        {cert, garbage, {"the key file \"" + garbage + "\" holds no usable PEM private key"}},
        {key, key, {"the certificate file", "holds no usable PEM certificate chain"}},
        // The test CA's key is a key, but not the server certificate's.
        {cert, (TlsDir() / "ca-key.pem").string(), {"is not the key of the certificate in \"" + cert + "\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("cert=" + c.cert + " key=" + c.key);
        Spawn(c.cert, c.key);
        auto status = proc->Wait(Duration(20000));
        ASSERT_TRUE(status) << "still running";
        EXPECT_TRUE(status->Exited(1)) << status->Text();
        std::string err = proc->Stderr();
        for (const std::string& piece : c.message) EXPECT_NE(err.find(piece), std::string::npos) << err;
        EXPECT_FALSE(support::WaitForPort(port, Duration(0))) << "listened after all";
    }
}

// Both services with tls in their data-source names.
class MysqlTls : public ::testing::Test {
protected:
    // scripts/services.sh's account that the server admits over TLS only: a service that signs
    // in with it had every one of its sessions encrypted.
    const std::string kUser = support::MysqlEnv().user + "_tls";
    const std::string kPassword = support::MysqlEnv().password;

    void SetUp() override { ASSERT_TRUE(db.Sql("CREATE TABLE seen (id INT AUTO_INCREMENT PRIMARY KEY, v TEXT)").Ok()); }
    std::string Dsn(const std::string& tls, const support::MysqlProxy* via = nullptr) const {
        std::string options = "charset=utf8mb4&parseTime=true&loc=Local&timeout=5s&tls=" + tls;
        if (via) return via->Dsn(kUser, kPassword, db.Name(), options);
        support::MysqlConfig c = support::MysqlEnv();
        return kUser + ":" + kPassword + "@tcp(" + c.host + ":" + std::to_string(c.port) + ")/" +
               db.Name() + "?" + options;
    }
    std::string QuistelYaml(const std::string& dsn, const std::string& prefix) const {
        return "  debug: true\n  rabbitmq_address: \"" + support::AmqpUrl() + "\"\n  mq_queue_name: \"" + prefix +
               "\"\n  db_config:\n    db_num: [1]\n    admin_db:\n      connection_string: \"" + dsn +
               "\"\n    redis_config:\n      connection_string: \"" + support::RedisAddr() + "\"\n";
    }
    // The TLS version of the session that ran the statement, as quistel's consumer ran it.
    std::string SessionTlsThroughQuistel(const std::string& dsn) {
        std::string prefix = quistelSupport::UniquePrefix("tls_");
        quistelSupport::Quistel q(QuistelYaml(dsn, prefix));
        quistelSupport::Amqp amqp;
        EXPECT_TRUE(support::WaitUntil([&] {
            auto c = amqp.Inspect(prefix + ":1");
            return c && c->consumers > 0;
        }, 20s)) << q.LogText();
        db.Sql("DELETE FROM seen");
        amqp.Publish(prefix + ":1", "INSERT INTO `" + db.Name() + "`.seen (v) SELECT VARIABLE_VALUE FROM "
                                    "information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'Ssl_version'");
        std::string v = "(none)";
        support::WaitUntil([&] {
            auto r = db.Sql("SELECT v FROM seen");
            if (!r.Ok() || r.rows.empty()) return false;
            v = r.rows[0][0].value_or("NULL");
            return true;
        }, 20s);
        amqp.Delete(prefix + ":1");
        return v;
    }

    support::ScratchDatabase db{"mysql_tls"};
    TrustStore trust{TlsDir() / "ca.pem"};
};

TEST_F(MysqlTls, QuistelRunsItsStatementsOnAnEncryptedSession) {
    EXPECT_EQ(SessionTlsThroughQuistel(Dsn("true")).rfind("TLSv1.", 0), 0u);
}

// velmora's handle waits for its answers on fibers (non-blocking reads), several requests' queries
// go out together: a row larger than many TLS records, read by concurrent requests, comes back whole.
TEST_F(MysqlTls, VelmoraServesFromAnEncryptedSessionUnderConcurrentLargeReads) {
    support::WorkDir dir("velmora_mysql_tls");
    support::ConfigOptions options;
    uint16_t port = support::FreePort();
    options.adminDsn = Dsn("true");
    options.webServerAddress = "127.0.0.1:" + std::to_string(port);
    dir.WriteConfig(support::ConfigYaml(options));
    support::Process velmora = support::Process::SpawnIn(VELMORA_BIN, dir.Path());
    ASSERT_TRUE(velmora.WaitForPort(port, Duration(30000))) << velmora.Output();

    const std::string describe(300 * 1024, 'd');
    ASSERT_TRUE(db.Sql("INSERT INTO admin (account, name, password, sex, birthday, phone, email, wechat_group, "
                       "`describe`) VALUES ('tls', 'tls', UPPER(MD5('pw')), 1, '2000-01-01', 1, 'e', 'w', '" + describe + "')")
                    .Ok());
    support::HttpResponse login = support::HttpPost(port, "/AdminApi/Login", R"(["tls","pw"])");
    auto at = login.body.find("\"Token\":\"");
    ASSERT_NE(at, std::string::npos) << login.body;
    std::string token = login.body.substr(at + 9, login.body.find('"', at + 9) - at - 9);
    auto id = db.Sql("SELECT id FROM admin WHERE account = 'tls'").rows.at(0).at(0).value_or("0");

    std::vector<std::future<int>> clients;
    for (int c = 0; c < 8; ++c)
        clients.push_back(std::async(std::launch::async, [&] {
            int whole = 0;
            for (int i = 0; i < 5; ++i) {
                auto r = support::HttpPost(port, "/AdminApi/Get", "[" + id + "]", {{"token", token}});
                if (r.body.find("\"describe\":\"" + describe + "\"") != std::string::npos) ++whole;
            }
            return whole;
        }));
    for (auto& c : clients) EXPECT_EQ(c.get(), 5);
    EXPECT_TRUE(velmora.Stop(Duration(10000)).Exited(0)) << velmora.Output();
}

TEST_F(MysqlTls, PreferredUsesTlsWhenOfferedAndGoesPlainWhenNot) {
    EXPECT_EQ(SessionTlsThroughQuistel(Dsn("preferred")).rfind("TLSv1.", 0), 0u);
    // The TLS-only account cannot sign in in the clear: a plain session needs the service user.
    support::MysqlProxy plain("127.0.0.1", true);
    support::MysqlConfig c = support::MysqlEnv();
    std::string dsn = plain.Dsn(c.user, c.password, db.Name(), "timeout=5s&tls=preferred");
    EXPECT_EQ(SessionTlsThroughQuistel(dsn), "");
}

// A name asking for TLS that the server cannot give, and one with an unknown tls value: start-up
// ends with the reason and the password masked, in both services.
TEST_F(MysqlTls, StartupEndsClearlyWhenTlsCannotBeHad) {
    support::MysqlProxy noTls("127.0.0.1", true);
    struct Case {
        std::string dsn;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {Dsn("true", &noTls), "SSL is required, but the server does not support it"},
        // Unverified, the library signs in before it learns that no TLS comes (the TLS-only account
        // would be refused for that): the service account shows the connection is then dropped.
        {noTls.Dsn(support::MysqlEnv().user, kPassword, db.Name(), "timeout=5s&tls=skip-verify"),
         "SSL is required, but the server does not support it"},
        {Dsn("maybe"), "invalid value / unknown config name: maybe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dsn);
        std::string masked = c.dsn;
        masked.replace(masked.find(kPassword), kPassword.size(), "***");
        // velmora
        support::WorkDir dir("velmora_mysql_tls");
        support::ConfigOptions options;
        options.adminDsn = c.dsn;
        options.webServerAddress = "127.0.0.1:" + std::to_string(support::FreePort());
        dir.WriteConfig(support::ConfigYaml(options));
        support::Process velmora = support::Process::SpawnIn(VELMORA_BIN, dir.Path());
        auto status = velmora.Wait(Duration(30000));
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->Exited(1)) << status->Text();
        // quistel
        quistelSupport::Quistel quistel(QuistelYaml(c.dsn, quistelSupport::UniquePrefix("tls_")));
        auto qStatus = quistel.Wait(Duration(30000));
        ASSERT_TRUE(qStatus);
        EXPECT_TRUE(qStatus->Exited(1)) << qStatus->Text();
        for (const std::string& out : {velmora.Stderr(), quistel.LogText()}) {
            EXPECT_NE(out.find(c.reason), std::string::npos) << out;
            EXPECT_NE(out.find(masked), std::string::npos) << out;
            EXPECT_EQ(out.find(kPassword), std::string::npos) << "the password shows: " << out;
        }
    }
}

}  // namespace
