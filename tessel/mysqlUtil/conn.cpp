#include "tessel/mysqlUtil/conn.h"

#include <mysql.h>
#include <poll.h>
#include <errmsg.h>
#include <mysqld_error.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <mutex>

#include <boost/container/small_vector.hpp>

#include "tessel/taskUtil/fdLoop.h"

namespace mysqlUtil {
namespace {

unsigned Seconds(std::chrono::nanoseconds ns) {
    return unsigned(std::ceil(double(ns.count()) / 1e9));
}

bool BreaksConnection(unsigned code) {
    return IsLostConnection(code) || (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR);
}

// The socket whose last wait on this thread ran out of time (see Conn::TimedOut).
thread_local int t_lateFd = -1;

// Every wait of the library's blocking calls for the server, under the time-outs of the
// data-source name: on a fiber of a loop that watches sockets the fiber parks meanwhile and the
// thread serves the others; elsewhere the thread waits.
int IoWait(my_socket fd, my_bool isRead, int timeoutMs) {
    short events = isRead ? POLLIN : POLLOUT;
    int rc;
    if (taskUtil::CanWaitFd()) {
        rc = taskUtil::WaitFd(fd, events, timeoutMs) ? 1 : 0;
    } else {
        pollfd p{fd, events, 0};
        do rc = ::poll(&p, 1, timeoutMs);
        while (rc < 0 && errno == EINTR);
    }
    if (rc == 0) {
        t_lateFd = fd;
        errno = ETIMEDOUT;
    }
    return rc;
}

// The library asked to wait for the server (its non-blocking calls): the fiber parks until the
// socket is ready, and the events seen go back to the library.
int WaitServer(MYSQL* m, int status) {
    short events = 0;
    if (status & MYSQL_WAIT_READ) events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
    int timeout = status & MYSQL_WAIT_TIMEOUT ? int(mysql_get_timeout_value_ms(m)) : -1;
    short seen = taskUtil::WaitFd(mysql_get_socket(m), events, timeout);
    if (seen == 0) {
        t_lateFd = mysql_get_socket(m);
        return MYSQL_WAIT_TIMEOUT;
    }
    int ready = 0;
    if (seen & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
    if (seen & (POLLOUT | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_WRITE;
    if (seen & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
    return ready;
}

// A call that may wait for the server: on a fiber of a loop that watches sockets the fiber
// parks meanwhile and the thread runs the others; elsewhere it blocks.
// `on` is what the library call acts on: the connection m itself, or one of its results.
template <class R, class On, class Blocking, class Start, class Cont>
R CallOn(MYSQL* m, On* on, Blocking blocking, Start start, Cont cont) {
    if (!taskUtil::CanWaitFd()) return blocking(on);
    R ret{};
    for (int status = start(&ret, on); status != 0;) status = cont(&ret, on, WaitServer(m, status));
    return ret;
}

template <class R, class Blocking, class Start, class Cont>
R Call(MYSQL* m, Blocking blocking, Start start, Cont cont) {
    return CallOn<R>(m, m, blocking, start, cont);
}

Error ErrorOf(unsigned code, const char* state, const char* message) {
    if (IsLostConnection(code)) return Error::Unreachable(code, state, message);
    return Error::Refused(code, state, message);
}

Error StmtError(MYSQL_STMT* st) {
    return ErrorOf(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
}

}  // namespace

// Parameter buffers of one execution; numbers live here, texts stay in the caller's Args.
// Held inline up to kInline parameters: most statements need no allocation for them.
struct detail::ParamBinds {
    static constexpr size_t kInline = 8;
    boost::container::small_vector<MYSQL_BIND, kInline> binds;
    boost::container::small_vector<int64_t, kInline> ints;
    boost::container::small_vector<double, kInline> doubles;
    boost::container::small_vector<unsigned long, kInline> lengths;
};

namespace {
using detail::ParamBinds;

Error BindParams(const Args& args, ParamBinds* pb) {
    pb->binds.assign(args.size(), MYSQL_BIND{});
    pb->ints.assign(args.size(), 0);
    pb->doubles.assign(args.size(), 0);
    pb->lengths.assign(args.size(), 0);
    for (size_t i = 0; i < args.size(); ++i) {
        const anyUtil::Any& a = args[i];
        MYSQL_BIND& b = pb->binds[i];
        if (a.IsNull()) {
            b.buffer_type = MYSQL_TYPE_NULL;
        } else if (a.IsBool()) {
            pb->ints[i] = a.AsBool() ? 1 : 0;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &pb->ints[i];
        } else if (a.IsSigned()) {
            pb->ints[i] = a.AsInt();
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &pb->ints[i];
        } else if (a.IsUnsigned()) {
            pb->ints[i] = int64_t(a.AsUint());
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &pb->ints[i];
            b.is_unsigned = 1;
        } else if (a.IsFloat()) {
            pb->doubles[i] = a.AsDouble();
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &pb->doubles[i];
        } else if (a.IsString() || a.IsBytes()) {
            const std::string& s = a.AsString();
            pb->lengths[i] = s.size();
            b.buffer_type = a.IsString() ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
            b.buffer = const_cast<char*>(s.data());
            b.buffer_length = s.size();
            b.length = &pb->lengths[i];
        } else {
            return Error::Invalid("argument " + std::to_string(i + 1) + " has the unsupported kind " +
                                anyUtil::KindName(a.kind()));
        }
    }
    return {};
}

enum class ColKind { Signed, Unsigned, Double, Text, Binary };

ColKind KindOf(const MYSQL_FIELD& f) {
    switch (f.type) {
        case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG: case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_YEAR:
            return (f.flags & UNSIGNED_FLAG) ? ColKind::Unsigned : ColKind::Signed;
        case MYSQL_TYPE_FLOAT: case MYSQL_TYPE_DOUBLE:
            return ColKind::Double;
        case MYSQL_TYPE_TINY_BLOB: case MYSQL_TYPE_MEDIUM_BLOB: case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB: case MYSQL_TYPE_STRING: case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_VARCHAR: case MYSQL_TYPE_GEOMETRY: case MYSQL_TYPE_BIT:
            return f.charsetnr == 63 ? ColKind::Binary : ColKind::Text;
        default:
            return ColKind::Text;  // decimals, dates, times, enums, sets, json: their text form
    }
}

}  // namespace

// A statement's result buffers, kept with it between executions.
struct detail::ResultBinds {
    std::vector<MYSQL_BIND> binds;
    std::vector<ColKind> kinds;
    std::vector<int64_t> ints;
    std::vector<double> doubles;
    std::vector<std::string> texts;
    std::vector<unsigned long> lengths;
    std::vector<my_bool> nulls;
    std::vector<my_bool> errors;
};

namespace {
using detail::ResultBinds;

// Sets rb up for the columns of st's result: kept from the statement's last execution while its
// columns keep their kinds (the usual case), so a query allocates no buffers of its own.
void BindResults(MYSQL_STMT* st, ResultBinds* rb, Rows* rows) {
    unsigned n = mysql_stmt_field_count(st);
    const MYSQL_FIELD* fields = st->fields;
    if (rows) {
        rows->columns.clear();
        for (unsigned i = 0; i < n; ++i) rows->columns.emplace_back(fields[i].name, fields[i].name_length);
    }
    bool same = rb->kinds.size() == n;
    for (unsigned i = 0; same && i < n; ++i) same = rb->kinds[i] == KindOf(fields[i]);
    if (same) return;
    rb->binds.assign(n, MYSQL_BIND{});
    rb->kinds.resize(n);
    rb->ints.assign(n, 0);
    rb->doubles.assign(n, 0);
    rb->texts.assign(n, std::string());
    rb->lengths.assign(n, 0);
    rb->nulls.assign(n, 0);
    rb->errors.assign(n, 0);
    for (unsigned i = 0; i < n; ++i) {
        MYSQL_BIND& b = rb->binds[i];
        rb->kinds[i] = KindOf(fields[i]);
        b.is_null = &rb->nulls[i];
        b.length = &rb->lengths[i];
        b.error = &rb->errors[i];
        switch (rb->kinds[i]) {
            case ColKind::Signed: case ColKind::Unsigned:
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &rb->ints[i];
                b.is_unsigned = rb->kinds[i] == ColKind::Unsigned;
                break;
            case ColKind::Double:
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &rb->doubles[i];
                break;
            default:
                rb->texts[i].resize(64);
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = rb->texts[i].data();
                b.buffer_length = rb->texts[i].size();
        }
    }
}

// The counts of a statement that changed rows.
void ReadCounts(MYSQL_STMT* st, ExecResult* result) {
    result->affectedRows = mysql_stmt_affected_rows(st);
    if (result->affectedRows == my_ulonglong(-1)) result->affectedRows = 0;
    result->lastInsertId = mysql_stmt_insert_id(st);
}

// Text columns longer than their buffers are read again whole into grown buffers; *grown tells
// that the buffers moved and must be bound again.
Error RefetchTruncated(MYSQL_STMT* st, ResultBinds* rb, bool* grown) {
    for (size_t i = 0; i < rb->binds.size(); ++i) {
        if (!rb->errors[i] || rb->nulls[i] || rb->binds[i].buffer_type != MYSQL_TYPE_STRING) continue;
        rb->texts[i].resize(rb->lengths[i]);
        rb->binds[i].buffer = rb->texts[i].data();
        rb->binds[i].buffer_length = rb->texts[i].size();
        *grown = true;
        if (mysql_stmt_fetch_column(st, &rb->binds[i], unsigned(i), 0)) return StmtError(st);
    }
    return {};
}

// The fetched row as values.
Row BuildRow(const ResultBinds& rb) {
    Row row;
    row.reserve(rb.binds.size());
    for (size_t i = 0; i < rb.binds.size(); ++i) {
        if (rb.nulls[i]) { row.emplace_back(nullptr); continue; }
        switch (rb.kinds[i]) {
            case ColKind::Signed: row.push_back(anyUtil::Any::Signed(anyUtil::Any::Kind::Int64, rb.ints[i])); break;
            case ColKind::Unsigned: row.push_back(anyUtil::Any::Unsigned(anyUtil::Any::Kind::Uint64, uint64_t(rb.ints[i]))); break;
            case ColKind::Double: row.emplace_back(rb.doubles[i]); break;
            case ColKind::Text: row.emplace_back(std::string(rb.texts[i].data(), rb.lengths[i])); break;
            case ColKind::Binary: row.push_back(anyUtil::Any::Bytes(std::string(rb.texts[i].data(), rb.lengths[i]))); break;
        }
    }
    return row;
}

// Buffers that grew for a long value go back to the normal size for the next row; true when
// any did (they must be bound again).
bool ShrinkBuffers(ResultBinds* rb) {
    bool shrunk = false;
    for (size_t i = 0; i < rb->texts.size(); ++i) {
        if (rb->texts[i].size() <= 4096) continue;
        rb->texts[i].assign(64, '\0');
        rb->texts[i].shrink_to_fit();
        rb->binds[i].buffer = rb->texts[i].data();
        rb->binds[i].buffer_length = rb->texts[i].size();
        shrunk = true;
    }
    return shrunk;
}

}  // namespace

bool IsLostConnection(unsigned code) {
    switch (code) {
        case CR_SERVER_GONE_ERROR: case CR_SERVER_LOST: case CR_SERVER_LOST_EXTENDED:
        case ER_SERVER_SHUTDOWN: case ER_CONNECTION_KILLED: case 4031 /* idle timeout */:
            return true;
        default:
            return false;
    }
}

Conn::Conn(st_mysql* m, size_t stmtCacheSize)
    : m_(m), fd_(int(mysql_get_socket(m))), cache_(stmtCacheSize, [this](MYSQL_STMT* s) {
          results_.erase(s);
          mysql_stmt_close(s);
      }) {}

bool Conn::TimedOut() {
    if (t_lateFd != fd_ || fd_ < 0) return false;
    t_lateFd = -1;
    broken_ = true;
    return true;
}

Conn::~Conn() {
    cache_.Clear();
    taskUtil::ForgetFd(fd_);
    mysql_close(m_);
}

Error Conn::Open(const Dsn& dsn, size_t stmtCacheSize, std::unique_ptr<Conn>* out) {
    static std::once_flag libraryInit;
    std::call_once(libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
    Error last;
    for (const std::string& charset : dsn.charsets) {
        MYSQL* m = mysql_init(nullptr);
        if (!m) return Error::Unreachable(CR_OUT_OF_MEMORY, "HY000", "out of memory");
        unsigned protocol = dsn.net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
        mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
        // The library reads the server's greeting under the connect time-out, not the read
        // time-out; without a dial time-out the read time-out still bounds that wait.
        auto connectTimeout = dsn.timeout.count() ? dsn.timeout : dsn.readTimeout;
        if (unsigned s = Seconds(connectTimeout)) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &s);
        if (unsigned s = Seconds(dsn.readTimeout)) mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &s);
        if (unsigned s = Seconds(dsn.writeTimeout)) mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &s);
        my_bool off = 0;
        mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);  // a silent reconnect would lose session state
        unsigned noLocalFiles = 0;
        mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
        mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
        // Lets Read park a fiber instead of its thread; the blocking calls work as before.
        mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
        // The blocking calls wait through IoWait: on a fiber they park it too.
        mysql_optionsv(m, MARIADB_OPT_IO_WAIT, IoWait);
        if (dsn.tls != "false") {
            // The library asks for TLS only with this option on. Unverified, it goes on in the
            // clear with a server that offers none: right for "preferred"; "skip-verify" is held
            // to TLS below. Verified, the certificate must chain to OpenSSL's default trust store
            // (SSL_CERT_FILE, SSL_CERT_DIR) and name the host.
            my_bool on = 1, verify = dsn.tls == "true";
            mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
            mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
        }
        unsigned long flags = CLIENT_MULTI_RESULTS | (dsn.multiStatements ? CLIENT_MULTI_STATEMENTS : 0);
        bool tcp = dsn.net == "tcp";
        if (mysql_real_connect(m, tcp ? dsn.host.c_str() : "localhost", dsn.user.c_str(), dsn.password.c_str(),
                               dsn.dbName.empty() ? nullptr : dsn.dbName.c_str(), tcp ? dsn.port : 0,
                               tcp ? nullptr : dsn.addr.c_str(), flags)) {
            // The library goes on in the clear when a server without TLS is not verified.
            if (dsn.tls != "false" && dsn.tls != "preferred" && !mysql_get_ssl_cipher(m)) {
                mysql_close(m);
                return Error::Unreachable(CR_SSL_CONNECTION_ERROR, "HY000",
                                         "TLS/SSL error: SSL is required, but the server does not support it");
            }
            out->reset(new Conn(m, stmtCacheSize));
            return {};
        }
        unsigned code = mysql_errno(m);
        // Refusals by a server that answered are database errors; the rest means no server.
        bool answered = code < CR_MIN_ERROR || code > CR_MAX_ERROR;
        last = answered ? Error::Refused(code, mysql_sqlstate(m), mysql_error(m))
                        : Error::Unreachable(code, mysql_sqlstate(m), mysql_error(m));
        mysql_close(m);
        if (code != CR_CANT_READ_CHARSET) break;  // only an unknown charset moves on to the next one
    }
    return last;
}

bool Conn::Alive() const {
    if (broken_) return false;
    pollfd p{static_cast<int>(mysql_get_socket(m_)), POLLIN | POLLRDHUP, 0};
    // An idle connection has nothing to read; data, end of file or an error all mean the
    // server has given up on it.
    return ::poll(&p, 1, 0) == 0;
}

Error Conn::Fail() {
    unsigned code = mysql_errno(m_);
    if (BreaksConnection(code)) broken_ = true;
    return ErrorOf(code, mysql_sqlstate(m_), mysql_error(m_));
}

Error Conn::Exec(std::string_view sql, ExecResult* result) {
    if (Error e = Send(sql)) return e;
    return Read(result);
}

Error Conn::Send(std::string_view sql) {
    if (mysql_send_query(m_, sql.data(), sql.size()) != 0) return Fail();
    return {};
}

Error Conn::Read(ExecResult* result) {
    if (Call<my_bool>(m_, mysql_read_query_result, mysql_read_query_result_start, mysql_read_query_result_cont) != 0)
        return Fail();
    bool first = true;
    for (;;) {
        // Rows are read and dropped one by one: a statement's result set costs no memory,
        // however large it is.
        if (MYSQL_RES* res = mysql_use_result(m_)) {
            while (CallOn<MYSQL_ROW>(m_, res, mysql_fetch_row, mysql_fetch_row_start, mysql_fetch_row_cont)) {
            }
            bool failed = mysql_errno(m_) != 0;
            mysql_free_result(res);
            if (failed) return Fail();
        } else if (mysql_field_count(m_) != 0) {
            return Fail();
        }
        if (first && result) {
            my_ulonglong affected = mysql_affected_rows(m_);
            result->affectedRows = affected == my_ulonglong(-1) ? 0 : affected;
            result->lastInsertId = mysql_insert_id(m_);
        }
        first = false;
        int next = Call<int>(m_, mysql_next_result, mysql_next_result_start, mysql_next_result_cont);
        if (next == -1) return {};
        if (next > 0) return Fail();
    }
}

Error Conn::Statement(std::string_view sql, int use, st_mysql_stmt** out) {
    MYSQL_STMT* st = cache_.Get(sql, use);
    if (!st) {
        st = mysql_stmt_init(m_);
        if (!st) return Fail();
        if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
            Error e = StmtError(st);
            mysql_stmt_close(st);
            if (e.Code() == ER_MAX_PREPARED_STMT_COUNT_REACHED && cache_.Size() > 0) {
                // The server's limit is shared with every other client: give ours back and retry once.
                cache_.Clear();
                return Statement(sql, use, out);
            }
            if (BreaksConnection(e.Code())) broken_ = true;
            return e;
        }
        cache_.Put(sql, st, use);
    }
    *out = st;
    return {};
}

Error Conn::BindArgs(std::string_view sql, int use, st_mysql_stmt* st, const Args& args,
                      detail::ParamBinds* pb) {
    unsigned long want = mysql_stmt_param_count(st);
    if (want != args.size())
        return Error::Invalid("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
    if (Error e = BindParams(args, pb)) return e;
    if (want && mysql_stmt_bind_param(st, pb->binds.data())) {
        Error e = StmtError(st);
        cache_.Drop(sql, use);
        return e;
    }
    return {};
}

Error Conn::Run(std::string_view sql, const Args& args, ExecResult* result, Rows* rows, size_t maxRows,
                bool* executed) {
    *executed = false;
    MYSQL_STMT* st = nullptr;
    if (Error e = Statement(sql, 0, &st)) return e;
    ParamBinds pb;
    if (Error e = BindArgs(sql, 0, st, args, &pb)) return e;
    *executed = true;
    if (mysql_stmt_execute(st) != 0) return ExecuteFailed(st);
    return Collect(st, result, rows, maxRows);
}

Error Conn::ExecuteFailed(st_mysql_stmt* st) {
    Error e = StmtError(st);
    if (BreaksConnection(e.Code())) broken_ = true;
    else mysql_stmt_reset(st);
    return e;
}

void Conn::QueryAhead(std::span<Query* const> queries) {
    // The k-th use of one text in the group needs a statement of its own: a statement's answer
    // must be read before it runs again.
    std::vector<MYSQL_STMT*> stmts(queries.size(), nullptr);
    std::vector<ParamBinds> binds(queries.size());
    std::vector<int> uses(queries.size());
    std::unordered_map<std::string_view, int> usesSoFar;
    my_bool on = 1, off = 0;
    // Statements the group holds must not be closed by the cache while it runs: the ones past
    // its capacity stay unanswered.
    const size_t most = std::min(queries.size(), cache_.Capacity());
    // Statements are prepared first: a prepare is a round trip of its own, which must not
    // meet answers that are already on their way.
    for (size_t i = 0; i < most && !broken_; ++i) {
        Query& q = *queries[i];
        uses[i] = usesSoFar[q.sql]++;
        Error e = Statement(q.sql, uses[i], &stmts[i]);
        if (!e) e = BindArgs(q.sql, uses[i], stmts[i], *q.args, &binds[i]);
        if (e) {
            q.err = e;
            q.answered = !broken_;
            stmts[i] = nullptr;
        }
    }
    size_t sent = 0;
    mysql_optionsv(m_, MARIADB_OPT_SKIP_READ_RESPONSE, &on);
    for (; sent < most && !broken_; ++sent) {
        if (!stmts[sent]) continue;
        if (mysql_stmt_execute(stmts[sent]) != 0) {  // sends only
            Query& q = *queries[sent];
            q.err = ExecuteFailed(stmts[sent]);
            q.answered = !broken_;
            stmts[sent] = nullptr;
        }
    }
    mysql_optionsv(m_, MARIADB_OPT_SKIP_READ_RESPONSE, &off);
    std::vector<size_t> spoilt;
    for (size_t i = 0; i < sent && !broken_; ++i) {
        if (!stmts[i]) continue;
        Query& q = *queries[i];
        if (m_->methods->db_read_execute_response(stmts[i]) != 0) {
            // No reset here: it is a round trip, and the answers behind this one come first.
            q.err = StmtError(stmts[i]);
            if (BreaksConnection(q.err.Code())) broken_ = true;
            else spoilt.push_back(i);
        } else {
            q.rows->columns.clear();
            q.rows->rows.clear();
            q.err = Collect(stmts[i], nullptr, q.rows, q.maxRows);
        }
        q.answered = !broken_;
    }
    if (!broken_)
        for (size_t i : spoilt) cache_.Drop(queries[i]->sql, uses[i]);
}

// The statement's answer, step by step: its counts, its rows, the results a procedure adds.
Error Conn::Collect(st_mysql_stmt* st, ExecResult* result, Rows* rows, size_t maxRows) {
    if (result) ReadCounts(st, result);
    Error failure;
    if (mysql_stmt_field_count(st) > 0) {
        failure = FetchRows(st, rows, maxRows);
        if (failure && BreaksConnection(failure.Code())) { broken_ = true; return failure; }
        mysql_stmt_free_result(st);
    }
    if (Error e = DrainResults(st)) return e;
    return failure;
}

// One result set, row by row into rows (at most maxRows of them kept, every one read).
Error Conn::FetchRows(st_mysql_stmt* st, Rows* rows, size_t maxRows) {
    std::unique_ptr<ResultBinds>& kept = results_[st];
    if (!kept) kept = std::make_unique<ResultBinds>();
    ResultBinds& rb = *kept;
    BindResults(st, &rb, rows);
    if (mysql_stmt_bind_result(st, rb.binds.data())) return StmtError(st);
    for (;;) {
        int rc = mysql_stmt_fetch(st);
        if (rc == MYSQL_NO_DATA) return {};
        if (rc == 1) {
            // An error the server sends in place of a row is left on the connection.
            Error e = mysql_stmt_errno(st) ? StmtError(st) : Fail();
            return e ? e : Error::Unreachable(CR_UNKNOWN_ERROR, "HY000", "reading a row failed");
        }
        bool rebind = false;
        if (rc == MYSQL_DATA_TRUNCATED) {
            if (Error e = RefetchTruncated(st, &rb, &rebind)) return e;
        }
        if (rows && (!maxRows || rows->rows.size() < maxRows)) rows->rows.push_back(BuildRow(rb));
        if (ShrinkBuffers(&rb)) rebind = true;
        if (rebind && mysql_stmt_bind_result(st, rb.binds.data())) return StmtError(st);
    }
}

// A procedure call may answer with more results; read them so the connection stays in step.
Error Conn::DrainResults(st_mysql_stmt* st) {
    while (!broken_ && mysql_stmt_more_results(st)) {
        int next = mysql_stmt_next_result(st);
        if (next > 0) {
            Error e = StmtError(st);
            if (BreaksConnection(e.Code())) broken_ = true;
            return e;
        }
        if (next < 0) break;
        mysql_stmt_free_result(st);
    }
    return {};
}

}  // namespace mysqlUtil
