// velmora while its database is slow, frozen or losing connections: the server threads go on
// serving everything that does not wait for that database, a wait ends at the data-source
// name's time-out, failures are logged (folded to one line a second), and an insert whose answer
// was lost is named in the log as of unknown outcome.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tessel/mysqlUtil/conn.h"
#include "tessel/mysqlUtil/dsn.h"
#include "tests/support/support.h"
#include "tests/support/velmoraFixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::Duration;

// Start writes this digest straight into the rows, so the accounts can sign in without going
// through Add.
const char* kDigest = "6E8659C11B3C058F2E5AB7FEBEB14E64";  // MD5 of s3cret-pass
const std::string kDataError = R"({"Code":-31,"Status":0,"Message":"DataError","Value":null})";

// A loopback TCP proxy to the test database that the test can stop: frozen, nothing passes
// either way (as a stopped server or network); with replies held, the client's bytes reach the
// server but its answers wait; a connection whose client sends the marker has its answers held
// until the marker is cleared.
class Proxy {
public:
    // Binds to port 0, lets the system choose a free one and reads it back into port. The
    // accepting thread starts last, when everything it uses is set.
    explicit Proxy(int target) : target_(target) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), len), 0);
        EXPECT_EQ(::listen(listen_, 64), 0);
        EXPECT_EQ(::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~Proxy() {
        stop_ = true;
        // The accepting thread ends first because it is the one that adds to the list of pump
        // threads.
        acceptor_.join();
        std::lock_guard lock(mu_);
        for (auto& t : pumps_) t.join();
        ::close(listen_);
    }
    // Takes the lock because the pumps copy the string each round. An empty marker lets held
    // answers go.
    void SetMarker(std::string m) {
        std::lock_guard lock(mu_);
        marker_ = std::move(m);
    }

    int port = 0;
    // Both switches are read anew in each round of a pump, so a change reaches open connections
    // within about 20 ms.
    std::atomic<bool> frozen{false};
    std::atomic<bool> repliesHeld{false};

private:
    void Accept() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            // The 50 ms limit lets the loop look at the stop flag even when nobody connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept(listen_, nullptr, nullptr);
            if (c < 0) continue;
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(target_));
            // If the database cannot be reached, the client's connection is closed too, so it sees
            // a lost connection rather than silence.
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(c);
                ::close(s);
                continue;
            }
            // Each client gets a connection to the server and a thread of its own, so holding one
            // does not hold the others.
            std::lock_guard lock(mu_);
            pumps_.emplace_back([this, c, s] { Pump(c, s); });
        }
    }
    // A write may take only part of the bytes, so this goes on until they are all out; false means
    // the connection is of no more use.
    static bool WriteAll(int fd, const char* p, size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd, p, n);
            if (w <= 0) return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    }
    // Carries one connection both ways in a single thread. A direction is held by not reading it:
    // the bytes wait in the system's buffers and are passed on later, so holding loses nothing.
    void Pump(int c, int s) {
        std::string seen;  // the client's bytes so far, while a marker is looked for
        bool marked = false;
        char buf[65536];
        while (!stop_) {
            // Read once a round, so the poll mask and the check for a hang-up below work with the
            // same value.
            bool still = frozen;
            std::string marker;
            {
                std::lock_guard lock(mu_);
                marker = marker_;
            }
            // Three reasons to hold answers. The last applies to a marked connection while some
            // marker is set; marked is never taken back, so a later marker would hold this
            // connection again.
            bool holdReplies = still || repliesHeld || (marked && !marker.empty());
            // With no events asked for, poll still reports hang-ups and errors, which the check
            // near the end of the loop uses.
            pollfd p[2] = {{c, short(still ? 0 : POLLIN), 0}, {s, short(holdReplies ? 0 : POLLIN), 0}};
            if (::poll(p, 2, 20) < 0) break;
            bool moved = false;
            if (p[0].revents & POLLIN) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0 || !WriteAll(s, buf, size_t(n))) break;
                // The bytes have already gone to the server, so the marked query does run and just
                // its answer waits. Collecting them in seen finds a marker split over two reads.
                if (!marker.empty() && !marked) {
                    seen.append(buf, size_t(n));
                    marked = seen.find(marker) != std::string::npos;
                }
                moved = true;
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = ::read(s, buf, sizeof buf);
                if (n <= 0 || !WriteAll(c, buf, size_t(n))) break;
                moved = true;
            }
            // Closes only when nothing moved in this round, so remaining data goes first. While
            // frozen it stays open, because a close would tell the client at once what it is meant
            // to find out by time-out.
            if (!moved && ((p[0].revents | p[1].revents) & (POLLHUP | POLLERR)) && !still) break;
            // A hung-up side whose bytes are held makes poll return at once, so without this pause
            // the loop would spin.
            if (!moved) std::this_thread::sleep_for(5ms);
        }
        ::close(c);
        ::close(s);
    }

    int target_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> pumps_;
    std::string marker_;
};

// The exact answer for a row as Start inserts it; the rows differ only in id and account. Values
// changed there must be changed here.
std::string RowOf(const std::string& account) {
    return "{\"Code\":0,\"Status\":0,\"Message\":\"\",\"Value\":{\"account\":\"" + account +
           "\",\"birthday\":\"b\",\"describe\":\"\",\"email\":\"e\",\"name\":\"n\",\"phone\":1,\"sex\":1,"
           "\"wechatGroup\":\"w\"}}";
}

// Counts without overlap, going on after each match. The searched text must not be empty, or the
// position would not advance.
size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Works on a copy, so the caller's order stays. The index is p times the size, cut to the last
// entry: for 200 times and 0.99 it is 198, which leaves one slower call out, while for 60 it is
// 59, the slowest. The list must not be empty.
Duration Percentile(std::vector<Duration> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, size_t(p * double(v.size())));
    return v[i];
}

// A test points options at the proxy if it needs one, then calls Start, which leaves the token
// that Get sends. The test's own db goes to the server directly, so it can look at rows while
// velmora's connections are held.
class VelmoraDbWait : public support::VelmoraFixture {
protected:
    VelmoraDbWait() : VelmoraFixture("db_wait", "velmora_db_wait") {}
    void SetUp() override {
        VelmoraFixture::SetUp();
        options.debug = true;  // address admission off; log lines also on the console
    }
    // The admin database's name through the proxy, with these time-outs.
    std::string ProxiedDsn(const Proxy& proxy, const std::string& params) {
        // The parameters are joined with &, so the name built by MysqlDsn must already have one.
        support::MysqlConfig c = support::MysqlEnv();
        c.port = proxy.port;
        return support::MysqlDsn(c, db.Name()) + "&" + params;
    }
    // Starts velmora, adds the rows and signs in.
    void Start(const std::vector<int64_t>& ids = {1, 2, 3}) {
        SpawnProgram(VELMORA_BIN);
        // Once the port is open the admin table has been made, so the inserts below can follow.
        ASSERT_TRUE(proc->WaitForPort(port, Duration(30000))) << proc->Output();
        for (int64_t id : ids) {
            std::string account = "user" + std::to_string(id);
            // The ids are given explicitly, so that Get(n) must answer with the account "user" and
            // n.
            ASSERT_TRUE(db.Sql("INSERT INTO admin (id, account, name, password, sex, birthday, phone, email, "
                               "wechat_group, `describe`) VALUES (" + std::to_string(id) + ", '" + account +
                               "', 'n', '" + kDigest + "', 1, 'b', 1, 'e', 'w', '')").Ok());
        }
        // Signs in as user1, so a list of ids passed in must contain 1.
        support::HttpResponse r = support::HttpPost(port, "/AdminApi/Login", R"(["user1","s3cret-pass"])");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.body, m, std::regex(R"re("Token":"(-?[0-9]+)")re"))) << r.body;
        token = m[1].str();
    }
    // Returns the whole response, not just the body, so that a failure can show the connection's
    // error.
    support::HttpResponse Get(int64_t id, Duration timeout = Duration(10000)) {
        return support::HttpPost(port, "/AdminApi/Get", "[" + std::to_string(id) + "]", {{"token", token}}, timeout);
    }
    // Calls that need no database, on new connections and on kept-alive ones opened before,
    // dealt to every server thread; each call's time.
    std::vector<Duration> CallsWithoutTheDatabase(std::vector<std::unique_ptr<support::HttpConnection>>& kept,
                                                  int calls) {
        std::vector<Duration> took;
        for (int i = 0; i < calls; ++i) {
            auto start = Clock::now();
            support::HttpResponse r;
            const std::string remarks = "GET /Remarks HTTP/1.1\r\nHost: t\r\n\r\n";
            // Of ten calls, the five odd ones go over kept connections, one is an unknown
            // operation and four are plain requests on new connections.
            if (i % 2 == 1) {
                // i / 2 counts the odd calls, so they go round the kept connections in turn: with
                // four of them, calls 1, 3, 5, 7 and 9 use 0, 1, 2, 3 and 0. The list must not be
                // empty.
                auto& c = kept[size_t(i / 2) % kept.size()];
                EXPECT_TRUE(c->Send(remarks));
                r = c->Read();
                EXPECT_NE(r.body.find("AdminApi"), std::string::npos) << r.error;
            } else if (i % 10 == 0) {
                // An unknown operation is refused by name, so it goes through the call handling
                // without a query.
                r = support::HttpPost(port, "/AdminApi/NoSuchOperation", "[]", {{"token", token}}, Duration(10000));
                EXPECT_NE(r.body.find("NotSpecificMethod"), std::string::npos) << r.body << r.error;
            } else {
                r = support::HttpGet(port, "/Remarks", {}, Duration(10000));
                EXPECT_NE(r.body.find("AdminApi"), std::string::npos) << r.error;
            }
            // For the new connections the time includes connecting, so a server slow to accept
            // shows as well.
            took.push_back(std::chrono::duration_cast<Duration>(Clock::now() - start));
        }
        return took;
    }
    // Opened before the database is held up, so that some may belong to a thread that then gets
    // the waiting call.
    std::vector<std::unique_ptr<support::HttpConnection>> KeptAlive(int n) {
        std::vector<std::unique_ptr<support::HttpConnection>> kept;
        for (int i = 0; i < n; ++i) kept.push_back(std::make_unique<support::HttpConnection>(port, Duration(10000)));
        return kept;
    }

    std::string token;
};

// The bound of a call that needs no database while one does wait. Generous: this is about
// whether a thread is held (seconds), not about speed.
constexpr Duration kUnheld{250};

TEST_F(VelmoraDbWait, ALockedTableHoldsOnlyTheCallsThatWaitForIt) {
    Start();
    auto kept = KeptAlive(4);
    // Another session holds the table; velmora's Get waits on it.
    mysqlUtil::Dsn dsn;
    // ParseDsn, Open and Exec return an error that tests as false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(mysqlUtil::ParseDsn(db.Dsn(), &dsn));
    std::unique_ptr<mysqlUtil::Conn> locker;
    ASSERT_FALSE(mysqlUtil::Conn::Open(dsn, 4, &locker));
    // The lock belongs to this session and makes reads from other sessions wait until it is
    // released.
    ASSERT_FALSE(locker->Exec("LOCK TABLES admin WRITE", nullptr));
    auto lockedAt = Clock::now();
    support::HttpResponse waited;
    std::thread waiting([&] { waited = Get(1, Duration(20000)); });
    // Gives the Get time to reach the database, so that it is waiting while the other calls are
    // timed.
    std::this_thread::sleep_for(300ms);

    std::vector<Duration> took = CallsWithoutTheDatabase(kept, 200);
    Duration p99 = Percentile(took, 0.99);
    std::cout << "while a Get waits on a locked table: p50 " << Percentile(took, 0.5).count() << " ms, p99 "
              << p99.count() << " ms over " << took.size() << " calls\n";
    EXPECT_LT(p99, kUnheld);

    ASSERT_FALSE(locker->Exec("UNLOCK TABLES", nullptr));
    auto unlockedAt = Clock::now();
    // The answer is written by the other thread, so it may be read only after the join.
    waiting.join();
    EXPECT_EQ(waited.body, RowOf("user1")) << waited.error;  // answered once the table was free
    EXPECT_GE(Clock::now() - lockedAt, unlockedAt - lockedAt);
}

TEST_F(VelmoraDbWait, OneGetWhoseAnswerDoesNotComeHoldsNoOtherGet) {
    Proxy proxy(support::MysqlEnv().port);
    // Much longer than the test should take, so the held answer is late but not given up.
    options.adminDsn = ProxiedDsn(proxy, "readTimeout=20s");
    constexpr int64_t kHeldId = 0x7A7A7A7A11;  // its bytes mark the connection whose answers wait
    Start({1, 2, 3, kHeldId});
    // Opened while the proxy still passes everything.
    auto kept = KeptAlive(4);
    // The id as eight bytes with the lowest first: 0x7A7A7A7A11 gives 11, four times 7A, then
    // three zeros. The length 8 must be stated, or the string would end at the first zero. Set
    // after Start, so that nothing sent while starting is marked.
    proxy.SetMarker(std::string("\x11\x7A\x7A\x7A\x7A\x00\x00\x00", 8));
    support::HttpResponse waited;
    auto start = Clock::now();
    std::thread waiting([&] { waited = Get(kHeldId, Duration(30000)); });
    std::this_thread::sleep_for(300ms);

    std::vector<Duration> took;
    // These Gets need the database too, so they must go over other connections than the held one.
    for (int i = 0; i < 60; ++i) {
        int64_t id = 1 + i % 3;
        auto t0 = Clock::now();
        support::HttpResponse r = Get(id);
        took.push_back(std::chrono::duration_cast<Duration>(Clock::now() - t0));
        EXPECT_EQ(r.body, RowOf("user" + std::to_string(id))) << r.error;
    }
    std::vector<Duration> others = CallsWithoutTheDatabase(kept, 60);
    std::cout << "while one Get waits for its answer: other Gets p99 " << Percentile(took, 0.99).count()
              << " ms, calls without the database p99 " << Percentile(others, 0.99).count() << " ms\n";
    EXPECT_LT(Percentile(took, 0.99), kUnheld);
    EXPECT_LT(Percentile(others, 0.99), kUnheld);

    // Lets the waiting answer through; the Get must then succeed with its own row, not with one of
    // those read meanwhile.
    proxy.SetMarker("");
    waiting.join();
    EXPECT_EQ(waited.body, RowOf("user" + std::to_string(kHeldId))) << waited.error;
    EXPECT_GE(Clock::now() - start, 300ms);
}

TEST_F(VelmoraDbWait, AFrozenDatabaseAnswersDataErrorAtTheReadTimeoutLogsOnceASecondAndRecovers) {
    Proxy proxy(support::MysqlEnv().port);
    // Both limits are 2 seconds, so neither a query on an open connection nor opening a new one
    // can wait much longer.
    options.adminDsn = ProxiedDsn(proxy, "readTimeout=2s&timeout=2s");
    Start();
    // Shows that Gets work through the proxy, so that the failures below come from the freeze.
    ASSERT_EQ(Get(2).body, RowOf("user2"));
    auto kept = KeptAlive(2);
    const std::string line = "获取管理员失败 错误信息：";

    // The connections stay open but silent, so no error arrives and a time-out has to end the
    // wait.
    proxy.frozen = true;
    // Several at once: one line for them all.
    constexpr int kAtOnce = 4;
    // Each thread writes its own slot, and the slots are read after the join.
    std::vector<support::HttpResponse> answers(kAtOnce);
    std::vector<Duration> waitedFor(kAtOnce);
    std::vector<std::thread> callers;
    for (int i = 0; i < kAtOnce; ++i) {
        callers.emplace_back([&, i] {
            auto t0 = Clock::now();
            answers[size_t(i)] = Get(1 + i % 3);
            waitedFor[size_t(i)] = std::chrono::duration_cast<Duration>(Clock::now() - t0);
        });
    }
    std::this_thread::sleep_for(200ms);
    std::vector<Duration> meanwhile = CallsWithoutTheDatabase(kept, 20);
    EXPECT_LT(Percentile(meanwhile, 0.99), kUnheld);
    for (auto& t : callers) t.join();
    for (int i = 0; i < kAtOnce; ++i) {
        EXPECT_EQ(answers[size_t(i)].body, kDataError) << answers[size_t(i)].error;
        // Around the 2 second limit: under 1.5 the call gave up before it, and a second full wait
        // after the first would take 4 seconds and miss the upper bound.
        EXPECT_GE(waitedFor[size_t(i)], Duration(1500));
        EXPECT_LT(waitedFor[size_t(i)], Duration(3500)) << "not given up at the read time-out";
    }
    ASSERT_TRUE(proc->WaitForOutput(line, Duration(3000))) << proc->Output();
    EXPECT_EQ(Occurrences(proc->Stderr(), line), 1u) << proc->Stderr();

    // A second later the next failure has its line, with the ones folded into it.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(Get(1).body, kDataError);
    // Waits for the count to become 2, since the answer may arrive before the log line does.
    ASSERT_TRUE(support::WaitUntil([&] { return Occurrences(proc->Stderr(), line) == 2; }, Duration(3000)))
        << proc->Stderr();
    // Four calls failed together: the first got the line and the other three were folded, so the
    // next line must report 3.
    EXPECT_NE(proc->Output().find("（上一条之后另有" + std::to_string(kAtOnce - 1) + "次同类错误）"), std::string::npos)
        << proc->Output();

    proxy.frozen = false;
    // Tries again for up to 10 seconds, because a call just after the thaw may still meet a
    // connection that has gone bad.
    EXPECT_TRUE(support::WaitUntil([&] { return Get(3).body == RowOf("user3"); }, Duration(10000)));
    EXPECT_TRUE(proc->Running());
}

// An Add and its audit record commit in one transaction: an insert whose answer is lost is rolled
// back with its connection, so the caller's DataError is the whole truth and nothing is left behind.
TEST_F(VelmoraDbWait, AnAddWhoseAnswerIsLostIsRolledBackWithItsConnection) {
    Proxy proxy(support::MysqlEnv().port);
    // A short limit, so the Add whose answer is held gives up after about a second.
    options.adminDsn = ProxiedDsn(proxy, "readTimeout=1s");
    Start();
    auto add = [&](const std::string& account, const std::string& password) {
        return support::HttpPost(port, "/AdminApi/Add",
                                 "[\"" + account + "\",\"n\",\"" + password + "\",1,\"b\",1,\"e\",\"w\",\"\"]",
                                 {{"token", token}}, Duration(10000))
            .body;
    };
    // One Add that works comes first; it is one of the two successes counted in the audit table
    // below.
    ASSERT_EQ(add("before", "pw-before").rfind("{\"Code\":0,", 0), 0u);

    // The insert reaches the server; its answer does not come back.
    proxy.repliesHeld = true;
    EXPECT_EQ(add("held", "pw-held-secret"), kDataError);
    proxy.repliesHeld = false;
    // Asked again for a while, because the server undoes the transaction when it notices that the
    // connection is gone, which may come after velmora's answer.
    EXPECT_TRUE(support::WaitUntil(
            [&] { return db.Sql("SELECT count(*) FROM admin WHERE account = 'held'").rows.at(0).at(0).value_or("") == "0"; },
            Duration(3000)));
    // The first tries may fail on connections left over from the hold. A failed try is not counted
    // as a success, so the count of 2 below still holds.
    EXPECT_TRUE(support::WaitUntil([&] { return add("after", "pw-after").rfind("{\"Code\":0,", 0) == 0; }, Duration(5000)));
    EXPECT_EQ(db.Sql("SELECT count(*) FROM admin_audit WHERE operation = 'Add' AND outcome = 'success'")
                      .rows.at(0).at(0).value_or(""),
              "2");  // before and after, not held
    std::string out = proc->Output();
    EXPECT_EQ(out.find("pw-held-secret"), std::string::npos);
    // The outcome is known here, as the row was rolled back, so the warning for doubtful inserts
    // must not appear.
    EXPECT_EQ(Occurrences(proc->Stderr(), "unknown outcome"), 0u) << proc->Stderr();

    // The database refusing the insert is no unknown outcome either.
    ASSERT_TRUE(db.Sql("ALTER TABLE admin ADD COLUMN must INT NOT NULL").Ok());
    // The column without a default makes the database itself refuse the row: a definite failure,
    // logged with its error number.
    EXPECT_EQ(add("refused", "pw"), kDataError);
    ASSERT_TRUE(proc->WaitForOutput("Error 1364", Duration(3000))) << proc->Output();
    EXPECT_EQ(Occurrences(proc->Stderr(), "unknown outcome"), 0u);
}

TEST_F(VelmoraDbWait, AddsUnderKilledConnectionsNameEveryRowTheirAnswerDenies) {
    Start();
    constexpr int kCallers = 6, kEach = 40;
    // Sized in full before the threads start, so each call writes a place of its own without a
    // lock.
    std::vector<std::vector<std::string>> answers(kCallers, std::vector<std::string>(kEach));
    std::atomic<bool> done{false};
    // Kills velmora's connections to the test database, again and again, at any step.
    std::thread killer([&] {
        while (!done) {
            // Finds velmora's connections by the database they use; the second condition keeps
            // this query from listing its own connection. A connection that has gone by the time
            // of its KILL does no harm.
            auto ids = support::Sql("SELECT id FROM information_schema.processlist WHERE db = '" + db.Name() +
                                    "' AND id <> CONNECTION_ID()");
            for (auto& row : ids.rows) support::Sql("KILL " + row.at(0).value_or("0"));
            std::this_thread::sleep_for(3ms);
        }
    });
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            for (int k = 0; k < kEach; ++k) {
                // A name for every call, such as k2_17, ties each row and log line to one answer.
                std::string account = "k" + std::to_string(c) + "_" + std::to_string(k);
                answers[size_t(c)][size_t(k)] =
                    support::HttpPost(port, "/AdminApi/Add",
                                      "[\"" + account + "\",\"n\",\"pw-killed\",1,\"b\",1,\"e\",\"w\",\"\"]",
                                      {{"token", token}}, Duration(10000))
                        .body;
            }
        });
    }
    // The callers end before the killer is told to stop, so connections are being killed during
    // all 240 Adds.
    for (auto& t : callers) t.join();
    done = true;
    killer.join();

    std::this_thread::sleep_for(300ms);  // the last log lines
    std::string out = proc->Stderr();  // the log lines, time-stamped (debug mode copies them to standard output too)
    int ok = 0, failed = 0, deniedButWritten = 0;
    for (int c = 0; c < kCallers; ++c) {
        for (int k = 0; k < kEach; ++k) {
            std::string account = "k" + std::to_string(c) + "_" + std::to_string(k);
            const std::string& a = answers[size_t(c)][size_t(k)];
            std::string rows =
                db.Sql("SELECT count(*) FROM admin WHERE account = '" + account + "'").rows.at(0).at(0).value_or("");
            if (a.rfind("{\"Code\":0,", 0) == 0) {
                ++ok;
                // Exactly one row: a success must be stored, and a retry on a new connection must
                // not store it twice.
                EXPECT_EQ(rows, "1") << account;
                continue;
            }
            // Apart from success, DataError is the one answer allowed; an empty body from a broken
            // HTTP call fails here.
            ASSERT_EQ(a, kDataError) << account;
            ++failed;
            EXPECT_TRUE(rows == "0" || rows == "1") << account << ": " << rows;
            // The connection can die after the commit but before its answer, so a row may exist
            // although the caller got DataError. The log line naming the account is then the only
            // sign of it.
            if (rows == "1") {
                ++deniedButWritten;
                EXPECT_NE(out.find("account " + account + " may have been added"), std::string::npos)
                    << account << " was written, its answer says otherwise, and no line says so";
            }
        }
    }
    std::cout << "Adds under killed connections: " << ok << " added, " << failed << " DataError (of which "
              << deniedButWritten << " written nevertheless), " << Occurrences(out, "unknown outcome")
              << " unknown-outcome lines\n";
    // At least as many, not equal: an unknown outcome may also turn out to be an insert that was
    // not stored.
    EXPECT_GE(Occurrences(out, "unknown outcome"), size_t(deniedButWritten));
    EXPECT_EQ(out.find("pw-killed"), std::string::npos);
    EXPECT_TRUE(proc->Running());
}

}  // namespace
