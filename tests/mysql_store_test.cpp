// The MySQL layer against the real server: pool, prepared statements, models, lost connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include <unistd.h>

#include "center/common/connection/connection.h"
#include "tessel/mysqlUtil/db.h"
#include "tessel/mysqlUtil/model.h"
#include "tessel/mysqlUtil/pipeline.h"
#include "tessel/taskUtil/fdLoop.h"
#include "tessel/taskUtil/fiber.h"
#include "tests/store_env.h"
#include "tests/support/loopbackListener.h"
#include "tests/support/mysqlProxy.h"

namespace {

using mysqlUtil::Args;
using mysqlUtil::DB;
using mysqlUtil::Error;
using mysqlUtil::ErrorKind;
using mysqlUtil::Rows;
using namespace std::chrono_literals;

struct Item : mysqlUtil::ModelOf<Item> {
    int64_t id = 0;
    std::string name;
    int32_t qty = 0;
    static const mysqlUtil::Schema<Item>& ModelSchema() {
        static const mysqlUtil::Schema<Item> s = mysqlUtil::Schema<Item>("store_item")
            .Column("id", &Item::id, "编号", {.primaryKey = true, .autoIncrement = true})
            .Column("describe", &Item::name, "it's reserved")
            .Column("qty", &Item::qty, "数量");
        return s;
    }
};

class MysqlStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::unique_ptr<DB> server;
        Error e = DB::Open(storeTest::Dsn(""), {}, &server);
        ASSERT_FALSE(e) << e.Text();
        ASSERT_FALSE(server->Exec(std::string("CREATE DATABASE IF NOT EXISTS ") + storeTest::kDatabase +
                                  " CHARACTER SET utf8mb4"));
    }
    void SetUp() override {
        Error e = DB::Open(storeTest::Dsn(storeTest::kDatabase), {.maxOpen = 4, .maxIdle = 4, .stmtCacheSize = 8}, &db);
        ASSERT_FALSE(e) << e.Text();
        ASSERT_FALSE(db->Exec("DROP TABLE IF EXISTS store_item"));
    }
    // A handle of one connection, which a thread kills on the server 300 ms from now.
    void OpenOneKilledSoon(std::unique_ptr<DB>* one, std::thread* killer) {
        ASSERT_FALSE(DB::Open(storeTest::Dsn(storeTest::kDatabase), {.maxOpen = 1, .maxIdle = 1}, one));
        Rows rows;
        ASSERT_FALSE((*one)->Query("SELECT CONNECTION_ID()", {}, &rows));
        int64_t id = int64_t(rows.rows[0][0].AsUint());
        *killer = std::thread([this, id] {
            std::this_thread::sleep_for(300ms);
            (void)db->Exec("KILL " + std::to_string(id));
        });
    }
    std::unique_ptr<DB> db;
};

TEST_F(MysqlStore, OpenReportsRefusalsAndUnreachableServersApart) {
    std::unique_ptr<DB> other;
    Error wrong = DB::Open(storeTest::Dsn(storeTest::kDatabase, "not-the-password"), {}, &other);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong.Kind(), ErrorKind::Refused);
    EXPECT_EQ(wrong.Code(), 1045u) << wrong.Text();
    EXPECT_EQ(wrong.Text().find("not-the-password"), std::string::npos);

    Error noDb = DB::Open(storeTest::Dsn("velmora_no_such_db"), {}, &other);
    ASSERT_TRUE(noDb);
    EXPECT_EQ(noDb.Code(), 1049u) << noDb.Text();

    Error down = DB::Open("u:p@tcp(127.0.0.1:1)/x", {}, &other);
    ASSERT_TRUE(down);
    EXPECT_TRUE(down.IsFault()) << down.Text();
    EXPECT_FALSE(other);

    // A server that accepts and never greets is given up on at the read time-out.
    support::LoopbackListener silent;
    std::string muteDsn = "u:p@tcp(127.0.0.1:" + std::to_string(silent.port) + ")/x?readTimeout=1s";
    auto opening = std::async(std::launch::async, [&] { return DB::Open(muteDsn, {}, &other); });
    bool gaveUp = opening.wait_for(3s) == std::future_status::ready;
    silent.Close();  // ends a wait that did not end by itself
    Error mute = opening.get();
    EXPECT_TRUE(gaveUp) << "still waiting for the greeting after 3 s";
    ASSERT_TRUE(mute);
    EXPECT_TRUE(mute.IsFault()) << mute.Text();
}

// The tls parameter against the test server (TLS on its port, certificate for 127.0.0.1 from the
// test CA), the same server under another address, and a relay that hides its TLS.
TEST_F(MysqlStore, TheTlsParameterEncryptsVerifiesOrRefusesAsAsked) {
    const char* servicesDir = std::getenv("SERVICES_DIR");
    const std::string tlsDir = std::getenv("TLS_DIR") ? std::getenv("TLS_DIR")
                                                      : std::string(servicesDir ? servicesDir : "/tmp/velmora-services") + "/tls";
    support::MysqlProxy otherName("127.0.0.2", false);
    support::MysqlProxy noTls("127.0.0.1", true);
    enum Via { kDirect, kOtherName, kNoTls };
    struct Case {
        Via via;
        std::string tls;
        std::string trust;  // SSL_CERT_FILE: the system's trust store as the services see it
        std::string want;   // "TLS", "plain", or the error's code
    };
    const std::vector<Case> cases = {
        {kDirect, "true", "ca.pem", "TLS"},
        {kDirect, "true", "untrusted-ca.pem", "2026"},  // a certificate no trusted CA signed
        {kOtherName, "true", "ca.pem", "2026"},         // a certificate for another name
        {kOtherName, "skip-verify", "untrusted-ca.pem", "TLS"},
        {kNoTls, "true", "ca.pem", "2026"},
        {kNoTls, "skip-verify", "ca.pem", "2026"},
        {kDirect, "preferred", "untrusted-ca.pem", "TLS"},
        {kNoTls, "preferred", "ca.pem", "plain"},
        {kDirect, "false", "ca.pem", "plain"},
        {kDirect, "", "ca.pem", "plain"},
    };
    const support::MysqlConfig c = support::MysqlEnv();
    for (const Case& k : cases) {
        SCOPED_TRACE("via " + std::to_string(k.via) + " tls=" + k.tls + " trusting " + k.trust);
        ::setenv("SSL_CERT_FILE", (tlsDir + "/" + k.trust).c_str(), 1);
        std::string params = "timeout=5s" + (k.tls.empty() ? std::string() : "&tls=" + k.tls);
        std::string dsn = k.via == kDirect      ? storeTest::Dsn(storeTest::kDatabase, c.password, params)
                          : k.via == kOtherName ? otherName.Dsn(c.user, c.password, storeTest::kDatabase, params)
                                                : noTls.Dsn(c.user, c.password, storeTest::kDatabase, params);
        std::unique_ptr<DB> handle;
        Error e = DB::Open(dsn, {}, &handle);
        ::unsetenv("SSL_CERT_FILE");
        if (k.want != "TLS" && k.want != "plain") {
            ASSERT_TRUE(e) << "opened";
            EXPECT_EQ(std::to_string(e.Code()), k.want) << e.Text();
            EXPECT_TRUE(e.IsFault()) << e.Text();
            continue;
        }
        ASSERT_FALSE(e) << e.Text();
        Rows rows;
        ASSERT_FALSE(handle->Query("SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                                   "WHERE VARIABLE_NAME = 'Ssl_version'", {}, &rows));
        ASSERT_EQ(rows.rows.size(), 1u);
        std::string version = rows.rows[0][0].AsString();
        if (k.want == "TLS") EXPECT_EQ(version.rfind("TLSv1.", 0), 0u) << version;
        else EXPECT_EQ(version, "");
    }
}

TEST_F(MysqlStore, ModelTableLifecycle) {
    bool exists = true;
    ASSERT_FALSE(mysqlUtil::HasTable(*db, Item().Table(), &exists));
    EXPECT_FALSE(exists);
    ASSERT_FALSE(mysqlUtil::CreateTable(*db, Item().Table()));
    ASSERT_FALSE(mysqlUtil::HasTable(*db, Item().Table(), &exists));
    EXPECT_TRUE(exists);

    Rows cols;
    ASSERT_FALSE(db->Query("SELECT column_name, column_type, column_key, extra, column_comment FROM "
                           "information_schema.columns WHERE table_schema = DATABASE() AND table_name = ? "
                           "ORDER BY ordinal_position", {"store_item"}, &cols));
    ASSERT_EQ(cols.rows.size(), 3u);
    EXPECT_EQ(cols.rows[0][0].AsString(), "id");
    EXPECT_EQ(cols.rows[0][1].AsString(), "bigint(20)");
    EXPECT_EQ(cols.rows[0][2].AsString(), "PRI");
    EXPECT_EQ(cols.rows[0][3].AsString(), "auto_increment");
    EXPECT_EQ(cols.rows[0][4].AsString(), "编号");
    EXPECT_EQ(cols.rows[1][0].AsString(), "describe");
    EXPECT_EQ(cols.rows[1][4].AsString(), "it's reserved");
    EXPECT_EQ(cols.rows[2][1].AsString(), "int(11)");

    Item a, b;
    a.name = "alpha";
    a.qty = 3;
    b.name = std::string(10000, 'x') + "'; DROP TABLE store_item; --";  // long and hostile
    b.qty = -1;
    ASSERT_FALSE(mysqlUtil::Insert(*db, a));
    ASSERT_FALSE(mysqlUtil::Insert(*db, b));
    EXPECT_GT(a.id, 0);
    EXPECT_EQ(b.id, a.id + 1);

    Item got;
    ASSERT_FALSE(mysqlUtil::First(*db, got, anyUtil::Any(b.id)));
    EXPECT_EQ(got.name, b.name);
    EXPECT_EQ(got.qty, -1);

    Item dup;
    dup.name = "alpha";
    dup.qty = 9;
    ASSERT_FALSE(mysqlUtil::Insert(*db, dup));
    Item match;
    ASSERT_FALSE(mysqlUtil::FirstWhere(*db, match, "`describe` = ? AND qty > ?", {"alpha", 0}));
    EXPECT_EQ(match.id, a.id);  // lowest key first

    Item none;
    EXPECT_TRUE(mysqlUtil::First(*db, none, anyUtil::Any(int64_t(999999))).IsNotFound());
    EXPECT_TRUE(mysqlUtil::FirstWhere(*db, none, "`describe` = ?", {"nobody"}).IsNotFound());

    Error wrongCount = mysqlUtil::FirstWhere(*db, none, "`describe` = ? AND qty = ?", {"alpha"});
    EXPECT_EQ(wrongCount.Kind(), ErrorKind::Invalid) << wrongCount.Text();
}

// A second model whose key column has another name: the text of a first-row query is kept per
// table, so the same condition on two tables must each read its own.
struct Part : mysqlUtil::ModelOf<Part> {
    int64_t code = 0;
    std::string name;
    static const mysqlUtil::Schema<Part>& ModelSchema() {
        static const mysqlUtil::Schema<Part> s = mysqlUtil::Schema<Part>("store_part")
            .Column("code", &Part::code, "", {.primaryKey = true, .autoIncrement = true})
            .Column("describe", &Part::name, "");
        return s;
    }
};

TEST_F(MysqlStore, TheSameLookupOnTwoTablesReadsEachItsOwnRows) {
    ASSERT_FALSE(db->Exec("DROP TABLE IF EXISTS store_part"));
    ASSERT_FALSE(mysqlUtil::CreateTable(*db, Item().Table()));
    ASSERT_FALSE(mysqlUtil::CreateTable(*db, Part().Table()));
    Item item;
    item.name = "alpha";
    Part part;
    part.name = "beta";
    ASSERT_FALSE(mysqlUtil::Insert(*db, item));
    ASSERT_FALSE(mysqlUtil::Insert(*db, part));
    ASSERT_EQ(item.id, part.code);

    for (int round = 0; round < 2; ++round) {  // the second round reads the kept texts
        Item i;
        Part p;
        ASSERT_FALSE(mysqlUtil::First(*db, i, anyUtil::Any(item.id)));
        ASSERT_FALSE(mysqlUtil::First(*db, p, anyUtil::Any(part.code)));
        EXPECT_EQ(i.name, "alpha");
        EXPECT_EQ(p.name, "beta");
        Item wi;
        Part wp;
        ASSERT_FALSE(mysqlUtil::FirstWhere(*db, wi, "`describe` = ?", {"alpha"}));
        ASSERT_FALSE(mysqlUtil::FirstWhere(*db, wp, "`describe` = ?", {"beta"}));
        EXPECT_EQ(wi.id, item.id);
        EXPECT_EQ(wp.code, part.code);
        Part none;
        EXPECT_TRUE(mysqlUtil::FirstWhere(*db, none, "`describe` = ?", {"alpha"}).IsNotFound());
    }
    ASSERT_FALSE(db->Exec("DROP TABLE store_part"));
}

TEST_F(MysqlStore, RawExecRunsTextUnchangedAndReportsServerErrors) {
    mysqlUtil::ExecResult r;
    ASSERT_FALSE(db->Exec("CREATE TABLE store_item (id BIGINT PRIMARY KEY AUTO_INCREMENT, `describe` TEXT, qty INT)"));
    ASSERT_FALSE(db->Exec("INSERT INTO store_item (`describe`, qty) VALUES ('a', 1), ('b', 2)", &r));
    EXPECT_EQ(r.affectedRows, 2u);
    ASSERT_FALSE(db->Exec("SELECT * FROM store_item"));  // a result set is read and dropped
    Error syntax = db->Exec("INSERT INTO store_item VALUES (");
    ASSERT_TRUE(syntax);
    EXPECT_EQ(syntax.Kind(), ErrorKind::Refused);
    EXPECT_EQ(syntax.Code(), 1064u);
    EXPECT_EQ(syntax.Text().rfind("Error 1064 (42000): ", 0), 0u) << syntax.Text();
    Error missing = db->Exec("UPDATE store_nothing SET x = 1");
    EXPECT_EQ(missing.Code(), 1146u);
    EXPECT_FALSE(missing.IsFault());
    // Without multiStatements in the name, two statements in one text are refused.
    EXPECT_EQ(db->Exec("SELECT 1; SELECT 2").Code(), 1064u);
    // The connection is still fine afterwards.
    Rows rows;
    ASSERT_FALSE(db->Query("SELECT count(*) FROM store_item", {}, &rows));
    EXPECT_EQ(rows.rows[0][0].AsInt(), 2);
}

// A transaction commits all of its statements or none: an error from a statement or from the
// caller rolls back, and the connection goes back to the pool clean.
TEST_F(MysqlStore, ATransactionCommitsAllOrNothing) {
    ASSERT_FALSE(db->Exec("CREATE TABLE store_item (id BIGINT PRIMARY KEY AUTO_INCREMENT, `describe` TEXT, qty INT)"));
    auto count = [&] {
        Rows rows;
        EXPECT_FALSE(db->Query("SELECT count(*) FROM store_item", {}, &rows));
        return rows.rows.empty() ? -1 : rows.rows[0][0].AsInt();
    };
    Error e = db->Transaction([](mysqlUtil::Tx& tx) {
        if (Error err = tx.Exec("INSERT INTO store_item (`describe`, qty) VALUES (?, ?)", {anyUtil::Any("a"), anyUtil::Any(1.0)}))
            return err;
        Rows rows;
        if (Error err = tx.Query("SELECT count(*) FROM store_item FOR UPDATE", {}, &rows)) return err;
        EXPECT_EQ(rows.rows[0][0].AsInt(), 1);  // its own insert, before the commit
        return tx.Exec("INSERT INTO store_item (`describe`, qty) VALUES ('b', 2)", {});
    });
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(count(), 2);
    // A failing statement: the insert before it is undone.
    Error syntax = db->Transaction([](mysqlUtil::Tx& tx) {
        if (Error err = tx.Exec("INSERT INTO store_item (`describe`, qty) VALUES ('c', 3)", {})) return err;
        return tx.Exec("INSERT INTO store_nothing VALUES (1)", {});
    });
    EXPECT_EQ(syntax.Code(), 1146u);
    // The caller's own refusal rolls back as well.
    Error refused = db->Transaction([](mysqlUtil::Tx& tx) {
        if (Error err = tx.Exec("DELETE FROM store_item", {})) return err;
        return Error::Invalid("changed my mind");
    });
    EXPECT_TRUE(refused);
    EXPECT_EQ(count(), 2);
    // Every pooled connection is out of its transaction: a plain write is seen by the next read.
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(db->ExecArgs("UPDATE store_item SET qty = qty + 1", {}));
    std::unique_ptr<DB> other;
    ASSERT_FALSE(DB::Open(storeTest::Dsn(storeTest::kDatabase), {}, &other));
    Rows rows;
    ASSERT_FALSE(other->Query("SELECT SUM(qty) FROM store_item", {}, &rows));
    EXPECT_EQ(rows.rows[0][0].AsString(), "11");
}

TEST_F(MysqlStore, PreparedStatementsStayWithinTheirBound) {
    // 40 distinct statement texts on one connection with room for 8.
    std::unique_ptr<DB> one;
    ASSERT_FALSE(DB::Open(storeTest::Dsn(storeTest::kDatabase), {.maxOpen = 1, .maxIdle = 1, .stmtCacheSize = 8}, &one));
    for (int i = 0; i < 40; ++i) {
        Rows rows;
        ASSERT_FALSE(one->Query("SELECT ? + " + std::to_string(i), {int64_t(1)}, &rows));
        ASSERT_EQ(rows.rows.at(0).at(0).AsInt(), 1 + i);
    }
    EXPECT_EQ(one->Stats().statements, 8);
    EXPECT_EQ(one->Stats().opened, 1);
}

TEST_F(MysqlStore, ValuesOfEveryKindTravel) {
    Rows rows;
    Args args{nullptr, true, int64_t(-5), anyUtil::Any::Unsigned(anyUtil::Any::Kind::Uint64, UINT64_MAX), 2.5,
              "文字", anyUtil::Any::Bytes(std::string("\0\x01", 2))};
    ASSERT_FALSE(db->Query("SELECT ?, ?, ?, ?, ?, ?, ?, CAST(? AS BINARY)", [&] { Args a = args; a.push_back(anyUtil::Any::Bytes("zz")); return a; }(), &rows));
    const auto& r = rows.rows.at(0);
    EXPECT_TRUE(r[0].IsNull());
    EXPECT_EQ(r[1].AsInt(), 1);
    EXPECT_EQ(r[2].AsInt(), -5);
    EXPECT_EQ(r[3].AsUint(), UINT64_MAX);
    EXPECT_EQ(r[4].AsDouble(), 2.5);
    EXPECT_EQ(r[5].AsString(), "文字");
    EXPECT_EQ(r[7].AsString(), "zz");
    Error bad = db->Query("SELECT ?", {anyUtil::Any(anyUtil::List{})}, &rows);
    EXPECT_EQ(bad.Kind(), ErrorKind::Invalid);
}

// A cached statement run again after its table changed reads the columns as they are now: a column
// whose kind changed, and texts longer, then shorter, than those read before.
TEST_F(MysqlStore, AStatementRunAgainReadsItsColumnsAsTheyAreNow) {
    ASSERT_FALSE(db->Exec("CREATE TABLE store_item (id INT PRIMARY KEY, v INT)"));
    ASSERT_FALSE(db->Exec("INSERT INTO store_item VALUES (1, 7)"));
    const char* query = "SELECT v FROM store_item WHERE id = ?";
    Rows rows;
    ASSERT_FALSE(db->Query(query, {int64_t(1)}, &rows));
    EXPECT_EQ(rows.rows.at(0)[0].AsInt(), 7);
    ASSERT_FALSE(db->Exec("ALTER TABLE store_item MODIFY v VARCHAR(9000)"));
    for (const std::string& v : {std::string(5000, 'y'), std::string("short"), std::string(70, 'z')}) {
        ASSERT_FALSE(db->Exec("UPDATE store_item SET v = '" + v + "'"));
        Error e = db->Query(query, {int64_t(1)}, &rows);
        ASSERT_FALSE(e) << e.Text();
        ASSERT_TRUE(rows.rows.at(0)[0].IsString());
        EXPECT_EQ(rows.rows.at(0)[0].AsString(), v);
    }
}

TEST_F(MysqlStore, PoolIsSharedByManyTasksWithinItsLimit) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                Rows rows;
                Error e = db->Query("SELECT ? * 2", {int64_t(t * 100 + i)}, &rows);
                if (e || rows.rows.at(0).at(0).AsInt() != (t * 100 + i) * 2) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(db->Stats().opened, 4);
}

TEST_F(MysqlStore, AHandleFromTheConfigurationKeepsThePoolDefaults) {
    // max_open_conns 1: a statement waiting on a lock held elsewhere must not hold up another.
    const mysqlUtil::DBConfig cfg = mysqlUtil::NewDBConfig(storeTest::Dsn(storeTest::kDatabase), 1, 1);
    std::unique_ptr<DB> handle = connection::initMysql(&cfg);
    ASSERT_TRUE(handle);
    Rows rows;
    ASSERT_FALSE(db->Query("SELECT GET_LOCK('store_pool_limit', 5)", {}, &rows));  // db's one connection holds it
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        Rows r;
        (void)handle->Query("SELECT GET_LOCK('store_pool_limit', 10)", {}, &r);
        waited = true;
    });
    for (int i = 0; i < 500; ++i) {
        ASSERT_FALSE(db->Query("SELECT count(*) FROM information_schema.processlist WHERE info LIKE "
                               "'SELECT GET_LOCK(''store_pool_limit'', 10)%'", {}, &rows));
        if (rows.rows.at(0).at(0).AsInt() > 0) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(handle->Query("SELECT 1", {}, &rows));
    EXPECT_FALSE(waited.load());  // served beside the waiting statement, on a second connection
    EXPECT_EQ(handle->Stats().opened, 2);
    (void)db->Query("SELECT RELEASE_LOCK('store_pool_limit')", {}, &rows);
    waiter.join();
}

TEST_F(MysqlStore, AConnectionKilledWhileIdleIsReplaced) {
    std::unique_ptr<DB> one;
    ASSERT_FALSE(DB::Open(storeTest::Dsn(storeTest::kDatabase), {.maxOpen = 1, .maxIdle = 1}, &one));
    Rows rows;
    ASSERT_FALSE(one->Query("SELECT CONNECTION_ID()", {}, &rows));
    int64_t id = int64_t(rows.rows[0][0].AsUint());
    ASSERT_FALSE(db->Exec("KILL " + std::to_string(id)));
    std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(one->Query("SELECT CONNECTION_ID()", {}, &rows));
    EXPECT_NE(int64_t(rows.rows[0][0].AsUint()), id);
    // A write is not sent on a killed connection either (it could not be run again safely).
    id = int64_t(rows.rows[0][0].AsUint());
    ASSERT_FALSE(db->Exec("KILL " + std::to_string(id)));
    std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(one->Exec("DO 1"));
    EXPECT_GE(one->Stats().opened, 3);
}

TEST_F(MysqlStore, AWriteLostInFlightIsAFaultAndNotRepeated) {
    std::unique_ptr<DB> one;
    std::thread killer;
    ASSERT_NO_FATAL_FAILURE(OpenOneKilledSoon(&one, &killer));
    auto start = std::chrono::steady_clock::now();
    Error e = one->Exec("DO SLEEP(3)");
    auto took = std::chrono::steady_clock::now() - start;
    killer.join();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.IsFault()) << e.Text();
    EXPECT_LT(took, 2s);  // not run a second time
    ASSERT_FALSE(one->Exec("DO 1"));  // and the handle recovers
}

// Runs fn with the thread blocked in each wait, or on a fiber of a socket loop that parks.
void RunOnThreadOrFiber(bool onFiber, const std::function<void()>& fn) {
    if (!onFiber) return fn();
    taskUtil::FdLoop loop;
    loop.Run({[&] {
                 fn();
                 loop.Stop();
             }},
             nullptr);
}

// Also over TLS, where the non-blocking reads of a fiber meet records the library has half read.
TEST_F(MysqlStore, ResultSetsOfAnySizeAreReadThroughAndErrorsAmongTheirRowsReported) {
    for (auto [onFiber, tls] : {std::pair{false, ""}, {true, ""}, {false, "&tls=skip-verify"}, {true, "&tls=skip-verify"}}) {
        SCOPED_TRACE(std::string(onFiber ? "on a fiber" : "on the thread") + tls);
        std::unique_ptr<DB> one;
        ASSERT_FALSE(DB::Open(storeTest::Dsn(storeTest::kDatabase, support::MysqlEnv().password,
                                             std::string("charset=utf8mb4&parseTime=True&loc=Local") + tls),
                              {.maxOpen = 1, .maxIdle = 1}, &one));
        Error big, midway, after;
        auto run = [&] {
            big = one->Exec("SELECT seq, REPEAT('x', 100) FROM seq_1_to_200000");
            // Fails at row 90000, after the server has sent the rows before it.
            midway = one->Exec("SELECT t.seq FROM seq_1_to_100000 t WHERE IF(t.seq = 90000, "
                               "(SELECT s.seq FROM seq_1_to_2 s WHERE s.seq <= t.seq), 1)");
            after = one->Exec("DO 1");
        };
        RunOnThreadOrFiber(onFiber, run);
        EXPECT_FALSE(big) << big.Text();
        ASSERT_TRUE(midway);
        EXPECT_EQ(midway.Code(), 1242u) << midway.Text();
        EXPECT_FALSE(midway.IsFault());
        EXPECT_FALSE(after) << after.Text();  // the same connection, in step again
    }
}

TEST_F(MysqlStore, AStatementPastTheReadTimeoutIsAFault) {
    // Waited for with the thread blocked, and with a fiber of a socket loop parked.
    for (bool onFiber : {false, true}) {
        SCOPED_TRACE(onFiber ? "on a fiber" : "on the thread");
        std::unique_ptr<DB> one;
        ASSERT_FALSE(DB::Open(storeTest::Dsn(storeTest::kDatabase, support::MysqlEnv().password, "readTimeout=1s"),
                              {.maxOpen = 1, .maxIdle = 1}, &one));
        Error e;
        std::chrono::steady_clock::duration took{};
        auto run = [&] {
            auto start = std::chrono::steady_clock::now();
            e = one->Exec("DO SLEEP(4)");
            took = std::chrono::steady_clock::now() - start;
        };
        RunOnThreadOrFiber(onFiber, run);
        ASSERT_TRUE(e);
        EXPECT_TRUE(e.IsFault()) << e.Text();
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 3500ms);  // given up, not waited out
        ASSERT_FALSE(one->Exec("DO 1"));  // on a new connection
    }
}

// The statements a pipeline is told of, yielded as it asks: index i is relative to the
// statement being run (k), as the consumer's queue sees it.
struct Script {
    std::vector<std::string> texts;
    size_t current = 0;
    std::vector<std::pair<size_t, size_t>> asked;  // (absolute index, byte room) of each ask
    mysqlUtil::Pipeline::Upcoming Upcoming() {
        return [this](size_t i, size_t room) -> std::optional<std::string> {
            size_t at = current + 1 + i;
            asked.emplace_back(at, room);
            if (at >= texts.size() || texts[at].size() > room) return std::nullopt;
            return texts[at];
        };
    }
};

TEST_F(MysqlStore, APipelineRunsStatementsSentAheadInOrderEachWithItsOwnAnswer) {
    ASSERT_FALSE(db->Exec("CREATE TABLE store_item (id INT AUTO_INCREMENT PRIMARY KEY, v INT)"));
    auto insert = [](int v, const std::string& pad = "") {
        return "INSERT INTO store_item (v) VALUES (" + std::to_string(v) + ")" + pad;
    };
    Script s;
    s.texts = {insert(1), "INSERT INTO no_such_table VALUES (2)", insert(3),
               insert(4, " /* " + std::string(mysqlUtil::Pipeline::kMaxBytes, 'x') + " */"), insert(5), insert(6)};
    mysqlUtil::Pipeline p(*db);
    for (s.current = 0; s.current < s.texts.size(); ++s.current) {
        Error e = p.Exec(s.texts[s.current], s.Upcoming());
        if (s.current == 1) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e.Code(), 1146u) << e.Text();
            EXPECT_FALSE(e.IsFault());
        } else {
            EXPECT_FALSE(e) << s.current << ": " << e.Text();
        }
        if (s.current == 0) {
            EXPECT_EQ(p.InFlight(), 2u);  // the next two; the long one does not fit behind them
        }
    }
    EXPECT_EQ(p.InFlight(), 0u);
    // The long one was offered and left for its own turn.
    EXPECT_TRUE(std::any_of(s.asked.begin(), s.asked.end(), [](auto a) { return a.first == 3; }));
    // A caller that runs something else than it promised still gets its own answer.
    s.texts = {insert(7), insert(8), insert(9)};
    s.current = 0;
    ASSERT_FALSE(p.Exec(s.texts[0], s.Upcoming()));
    ASSERT_EQ(p.InFlight(), 2u);
    Error e = p.Exec("INSERT INTO no_such_table VALUES (10)", nullptr);
    EXPECT_EQ(e.Code(), 1146u) << e.Text();
    EXPECT_EQ(p.InFlight(), 0u);

    Rows rows;
    ASSERT_FALSE(db->Query("SELECT v FROM store_item ORDER BY id", {}, &rows));
    std::vector<int64_t> got;
    for (const auto& r : rows.rows) got.push_back(r[0].AsInt());
    EXPECT_EQ(got, (std::vector<int64_t>{1, 3, 4, 5, 6, 7, 8, 9}));
    auto stats = db->Stats();
    EXPECT_EQ(stats.open, stats.idle);  // the connection went back to the pool
}

TEST_F(MysqlStore, APipelineLosingItsConnectionReportsEveryStatementInFlightAsAFault) {
    ASSERT_FALSE(db->Exec("CREATE TABLE store_item (id INT AUTO_INCREMENT PRIMARY KEY, v INT)"));
    std::unique_ptr<DB> one;
    std::thread killer;
    ASSERT_NO_FATAL_FAILURE(OpenOneKilledSoon(&one, &killer));
    Script s;
    // The first must be a write too: anything else is answered before the next is sent.
    s.texts = {"INSERT INTO store_item (v) SELECT 0 FROM DUAL WHERE SLEEP(3) = 0", "INSERT INTO store_item (v) VALUES (1)",
               "INSERT INTO store_item (v) VALUES (2)"};
    mysqlUtil::Pipeline p(*one);
    std::vector<Error> errors;
    size_t aheadOfFirst = 0;
    for (s.current = 0; s.current < s.texts.size(); ++s.current) {
        errors.push_back(p.Exec(s.texts[s.current], s.Upcoming()));
        if (s.current == 0) aheadOfFirst = p.InFlight();
    }
    killer.join();
    EXPECT_EQ(aheadOfFirst, 2u);
    for (size_t i = 0; i < errors.size(); ++i) EXPECT_TRUE(errors[i].IsFault()) << i << ": " << errors[i].Text();
    // The next statement starts on a new connection.
    ASSERT_FALSE(p.Exec("INSERT INTO store_item (v) VALUES (3)", nullptr));
    Rows rows;
    ASSERT_FALSE(db->Query("SELECT v FROM store_item ORDER BY id", {}, &rows));
    ASSERT_FALSE(rows.rows.empty());
    EXPECT_EQ(rows.rows.back()[0].AsInt(), 3);
}

TEST_F(MysqlStore, StatementsOnFibersOfASocketLoopWaitWithoutHoldingTheThread) {
    ASSERT_FALSE(db->Exec("CREATE TABLE store_item (id INT AUTO_INCREMENT PRIMARY KEY, v INT)"));
    std::unique_ptr<DB> one;
    std::thread killer;
    ASSERT_NO_FATAL_FAILURE(OpenOneKilledSoon(&one, &killer));
    taskUtil::FdLoop loop;
    std::vector<std::string> ended;
    Error slow, quick, killed;
    mysqlUtil::ExecResult inserted;
    auto end = [&](const char* name) {
        ended.push_back(name);
        if (ended.size() == 3) loop.Stop();
    };
    loop.Run({[&] {
                  slow = db->Exec("SELECT SLEEP(1), REPEAT('a', 100000)");  // a result set to read and drop
                  end("slow");
              },
              [&] {
                  killed = one->Exec("DO SLEEP(3)");
                  end("killed");
              },
              [&] {
                  quick = db->Exec("INSERT INTO store_item (v) VALUES (1)", &inserted);
                  end("quick");
              }},
             nullptr);
    killer.join();
    // Each ended when its own answer came, not behind the others.
    EXPECT_EQ(ended, (std::vector<std::string>{"quick", "killed", "slow"}));
    EXPECT_FALSE(slow) << slow.Text();
    EXPECT_FALSE(quick) << quick.Text();
    EXPECT_EQ(inserted.affectedRows, 1u);
    EXPECT_EQ(inserted.lastInsertId, 1u);
    EXPECT_TRUE(killed.IsFault()) << killed.Text();
    EXPECT_FALSE(one->Exec("DO 1"));  // on a new connection
}

TEST_F(MysqlStore, APipelineThatCanGetNoConnectionReportsAFault) {
    // The handle's database is dropped and its connection killed: the server answers every new
    // login with "Unknown database", so the statement cannot run anywhere.
    const std::string gone = "velmora_e2e_store_gone_" + std::to_string(::getpid());
    ASSERT_FALSE(db->Exec("CREATE DATABASE IF NOT EXISTS " + gone));
    std::unique_ptr<DB> one;
    ASSERT_FALSE(DB::Open(storeTest::Dsn(gone), {.maxOpen = 1, .maxIdle = 1}, &one));
    Rows rows;
    ASSERT_FALSE(one->Query("SELECT CONNECTION_ID()", {}, &rows));
    ASSERT_FALSE(db->Exec("DROP DATABASE " + gone));
    ASSERT_FALSE(db->Exec("KILL " + std::to_string(rows.rows[0][0].AsUint())));
    std::this_thread::sleep_for(100ms);
    mysqlUtil::Pipeline p(*one);
    Error e = p.Exec("DO 1", nullptr);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Code(), 1049u) << e.Text();
    EXPECT_TRUE(e.IsFault()) << e.Text();
}

}  // namespace


namespace {

// The thread's loop as a server thread has it: work posted runs when the test turns it.
struct TestLoop {
    std::deque<std::function<void()>> work;
    TestLoop() {
        taskUtil::SetThreadLoop([this](std::function<void()> fn) { work.push_back(std::move(fn)); });
    }
    ~TestLoop() { taskUtil::SetThreadLoop(nullptr); }
    void Turn() {
        while (!work.empty()) {
            auto fn = std::move(work.front());
            work.pop_front();
            fn();
        }
    }
};

}  // namespace

TEST_F(MysqlStore, QueriesOnFibersGoOutTogetherAndEachGetsItsOwnAnswer) {
    ASSERT_FALSE(db->Exec("CREATE TABLE store_item (id INT PRIMARY KEY, v VARCHAR(20))"));
    ASSERT_FALSE(db->Exec("INSERT INTO store_item VALUES (1,'a'),(2,'b'),(3,'c'),(4,'d'),(5,'e'),(6,'f')"));
    struct Call {
        std::string sql;
        Args args;
        Rows rows, after;
        Error err, afterErr;
    };
    // More than a group, one text many times over, another text, a failure found at prepare
    // time and one found only when the statement runs (out of range for some arguments).
    std::vector<Call> calls(40);
    for (size_t i = 0; i < calls.size(); ++i) {
        Call& c = calls[i];
        int64_t id = int64_t(i % 7);  // 0: no such row
        if (i % 9 == 4) c.sql = "SELECT v FROM store_item WHERE no_such_column = ?";
        else if (i % 9 == 7) c.sql = "SELECT 18446744073709551615 + ? AS x";
        else if (i % 3 == 0) c.sql = "SELECT id, v FROM store_item WHERE id = ?";
        else c.sql = "SELECT v FROM store_item WHERE id = ?";
        c.args = {id};
    }
    TestLoop loop;
    size_t ended = 0;
    for (Call& c : calls) {
        bool endedAtOnce = taskUtil::RunOnFiber(
            [&] {
                c.err = db->Query(c.sql, c.args, &c.rows);
                // A query made after waking goes out with the next group.
                c.afterErr = db->Query("SELECT COUNT(*) FROM store_item WHERE id <= ?", c.args, &c.after);
            },
            [&] { ++ended; });
        EXPECT_FALSE(endedAtOnce);
    }
    EXPECT_EQ(ended, 0u);
    loop.Turn();
    ASSERT_EQ(ended, calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        int64_t id = int64_t(i % 7);
        SCOPED_TRACE(std::to_string(i) + ": " + c.sql);
        ASSERT_FALSE(c.afterErr) << c.afterErr.Text();
        ASSERT_EQ(c.after.rows.size(), 1u);
        EXPECT_EQ(c.after.rows[0][0].AsInt(), std::min<int64_t>(id, 6));
        if (i % 9 == 4) {
            EXPECT_EQ(c.err.Code(), 1054u) << c.err.Text();
            continue;
        }
        if (i % 9 == 7 && id != 0) {
            EXPECT_EQ(c.err.Code(), 1690u) << c.err.Text();
            continue;
        }
        if (i % 9 == 7) {
            ASSERT_FALSE(c.err) << c.err.Text();
            ASSERT_EQ(c.rows.rows.size(), 1u);
            EXPECT_EQ(c.rows.rows[0][0].AsUint(), UINT64_MAX);
            continue;
        }
        ASSERT_FALSE(c.err) << c.err.Text();
        if (id == 0) {
            EXPECT_TRUE(c.rows.rows.empty());
            continue;
        }
        ASSERT_EQ(c.rows.rows.size(), 1u);
        std::string want(1, char('a' + id - 1));
        if (i % 3 == 0) {
            EXPECT_EQ(c.rows.columns, (std::vector<std::string>{"id", "v"}));
            EXPECT_EQ(c.rows.rows[0][0].AsInt(), id);
            EXPECT_EQ(c.rows.rows[0][1].AsString(), want);
        } else {
            EXPECT_EQ(c.rows.rows[0][0].AsString(), want);
        }
    }
    // Off a fiber the handle answers at once, on a connection left in step.
    Rows rows;
    ASSERT_FALSE(db->Query("SELECT v FROM store_item WHERE id = ?", {int64_t(6)}, &rows));
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0][0].AsString(), "f");
    // An error the server sends in place of a row is the query's error, not an empty answer.
    Error e = db->Query("SELECT 18446744073709551615 + ? AS x", {int64_t(1)}, &rows);
    EXPECT_EQ(e.Code(), 1690u) << e.Text();
    EXPECT_LE(db->Stats().open, 4);
}

TEST_F(MysqlStore, QueriesOnFibersCutOffByALostConnectionAreRunAgain) {
    ASSERT_FALSE(db->Exec("CREATE TABLE store_item (id INT PRIMARY KEY, v INT)"));
    ASSERT_FALSE(db->Exec("INSERT INTO store_item VALUES (1, 10)"));
    std::unique_ptr<DB> one;
    std::thread killer;
    ASSERT_NO_FATAL_FAILURE(OpenOneKilledSoon(&one, &killer));
    TestLoop loop;
    std::vector<Rows> rows(5);
    std::vector<Error> errs(5);
    for (size_t i = 0; i < rows.size(); ++i) {
        taskUtil::RunOnFiber(
            [&, i] {
                // The first outlasts the kill; those sent behind it never get an answer there.
                errs[i] = one->Query(i == 0 ? "SELECT SLEEP(2) AS s" : "SELECT v FROM store_item WHERE id = ?",
                                     i == 0 ? Args{} : Args{int64_t(1)}, &rows[i]);
            },
            nullptr);
    }
    loop.Turn();
    killer.join();
    for (size_t i = 1; i < rows.size(); ++i) {
        ASSERT_FALSE(errs[i]) << i << ": " << errs[i].Text();
        ASSERT_EQ(rows[i].rows.size(), 1u);
        EXPECT_EQ(rows[i].rows[0][0].AsInt(), 10);
    }
}

TEST_F(MysqlStore, RequestsWaitingForTheDatabaseAreBoundedAndOneMoreIsRefusedAtOnce) {
    std::unique_ptr<DB> bounded;
    ASSERT_FALSE(DB::Open(storeTest::Dsn(storeTest::kDatabase), {.maxParked = 2}, &bounded));
    taskUtil::FdLoop loop;
    std::vector<std::string> ended;
    Error slow1, slow2, refused, after;
    auto end = [&](const char* name) {
        ended.push_back(name);
        if (ended.size() == 4) loop.Stop();
    };
    loop.Run({[&] {
                  slow1 = bounded->Exec("DO SLEEP(0.5)");
                  end("slow1");
              },
              [&] {
                  Rows rows;
                  slow2 = bounded->Query("SELECT SLEEP(0.5)", {}, &rows);
                  end("slow2");
              },
              [&] {
                  Rows rows;
                  refused = bounded->Query("SELECT 1", {}, &rows);
                  end("refused");
                  // Once the two are answered there is room again.
                  taskUtil::WaitFd(-1, 0, 800);
                  after = bounded->Exec("DO 1");
                  end("after");
              }},
             nullptr);
    EXPECT_EQ(ended.front(), "refused");  // at once, not behind the two
    EXPECT_FALSE(slow1) << slow1.Text();
    EXPECT_FALSE(slow2) << slow2.Text();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused.IsFault());
    EXPECT_EQ(refused.Text(), "too many requests are waiting for the database");
    EXPECT_FALSE(after) << after.Text();
}

TEST_F(MysqlStore, AWriteCutOffAfterItWasSentReportsAnUnknownOutcomeAndAReadDoesNot) {
    ASSERT_FALSE(db->Exec("CREATE TABLE store_item (id INT AUTO_INCREMENT PRIMARY KEY, v INT)"));
    for (bool write : {true, false}) {
        SCOPED_TRACE(write ? "write" : "read");
        std::unique_ptr<DB> one;
        std::thread killer;
        ASSERT_NO_FATAL_FAILURE(OpenOneKilledSoon(&one, &killer));
        Rows rows;
        Error e = write ? one->ExecArgs("INSERT INTO store_item (v) SELECT ? FROM (SELECT SLEEP(2)) s", {int64_t(1)})
                        : one->Query("SELECT SLEEP(2)", {}, &rows);
        killer.join();
        if (write) {
            ASSERT_TRUE(e);
            EXPECT_TRUE(e.IsFault()) << e.Text();
            EXPECT_TRUE(e.OutcomeUnknown());
        } else {
            EXPECT_FALSE(e.OutcomeUnknown());
        }
    }
}

TEST_F(MysqlStore, AHandlesDefaultReadTimeoutBoundsReadsWhenTheNameGivesNone) {
    std::unique_ptr<DB> one;
    ASSERT_FALSE(DB::Open(storeTest::Dsn(storeTest::kDatabase), {.maxOpen = 1, .maxIdle = 1}, &one));
    one->DefaultReadTimeout(1s);
    auto start = std::chrono::steady_clock::now();
    Error e = one->Exec("DO SLEEP(4)");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.IsFault()) << e.Text();
    EXPECT_LT(took, 3s);
    ASSERT_FALSE(one->Exec("DO 1"));
}
