/*
 * Records spans of work while a collection runs and turns them into Chrome trace-event JSON. A new
 * collection takes a fresh generation number, empties the shared buffer and publishes the number
 * in an atomic. A span keeps the number it began with, and its end adds it to the buffer under
 * g_mutex if that number is still the collecting one. Finishing first sets the atomic to 0, then
 * swaps the buffer out under the lock and formats it after the lock is released.
 */
#include "tessel/pprofUtil/trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tessel/pprofUtil/pprofUtil.h"

namespace pprofUtil {

namespace detail {
// 0 stands for no running trace. Finish clears it without g_mutex, so a span may still end after
// that; End therefore decides by g_collecting, not by this value.
std::atomic<uint64_t> g_traceGeneration{0};
}  // namespace detail

namespace {

// name is a bare pointer that is read when the JSON is written, so it must outlive the collection,
// as a string literal does. detail is an owned copy.
struct SpanEvent {
    const char* name;
    std::string detail;
    int64_t beginMicros;
    int64_t durationMicros;
    int64_t threadId;
};

// Bounds the memory a long trace of a busy server can take; the rest is counted.
constexpr size_t kMaxSpans = 1 << 18;
constexpr size_t kMaxDetailBytes = 512;

std::mutex g_mutex;
// Only rises, so a late span can't match a newer trace. The first trace gets 1, which leaves 0
// free for "none" in g_collecting.
uint64_t g_lastGeneration = 0;  // guarded by g_mutex, like everything below
uint64_t g_collecting = 0;
int64_t g_startMicros = 0;
std::vector<SpanEvent> g_events;
uint64_t g_dropped = 0;

// The steady clock doesn't jump when the wall clock is set; its values mean something only as
// differences.
int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Cached per thread, so the system call is made once and not for each span.
int64_t ThreadId() {
    thread_local const int64_t id = ::syscall(SYS_gettid);
    return id;
}

std::string ToJson(const std::vector<SpanEvent>& events, int64_t startMicros, uint64_t dropped) {
    const int64_t pid = ::getpid();
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> w(out);
    w.StartObject();
    w.Key("traceEvents");
    w.StartArray();
    for (const SpanEvent& e : events) {
        // Begin cuts detail by bytes, which can split a character at the end; the repair here
        // keeps the JSON valid UTF-8.
        const std::string detail = ValidUtf8(e.detail);
        w.StartObject();
        w.Key("name");
        w.String(e.name);
        w.Key("ph");
        // A complete event: one record carries begin and duration, so no begin and end records
        // need pairing.
        w.String("X");
        w.Key("ts");
        // Relative to the start of the trace: start 1000000 and begin 1000250 give 250.
        w.Int64(std::max<int64_t>(0, e.beginMicros - startMicros));
        w.Key("dur");
        w.Int64(e.durationMicros);
        w.Key("pid");
        w.Int64(pid);
        w.Key("tid");
        w.Int64(e.threadId);
        w.Key("args");
        w.StartObject();
        w.Key("detail");
        w.String(detail.data(), static_cast<rapidjson::SizeType>(detail.size()));
        w.EndObject();
        w.EndObject();
    }
    w.EndArray();
    w.Key("displayTimeUnit");
    w.String("ms");
    if (dropped != 0) {
        w.Key("otherData");
        w.StartObject();
        w.Key("droppedSpans");
        w.String(std::to_string(dropped).c_str());
        w.EndObject();
    }
    w.EndObject();
    return std::string(out.GetString(), out.GetSize());
}

}  // namespace

struct Span::Active {
    uint64_t generation;
    const char* name;
    std::string detail;
    int64_t beginMicros;
};

void Span::Begin(uint64_t generation, const char* name, std::string_view detail) noexcept {
    try {
        // The braces are evaluated left to right, so the clock is read after detail is copied and
        // the copy doesn't count towards the span.
        active_ = new Active{generation, name ? name : "", std::string(detail.substr(0, kMaxDetailBytes)), NowMicros()};
    } catch (...) {
        active_ = nullptr;  // out of memory: leave this span out
    }
}

// Needs an active_ set by Begin and takes ownership of it, so it may run only once for each Begin.
// The time is taken first, which keeps the wait for the mutex out of the duration.
void Span::End() noexcept {
    const int64_t end = NowMicros();
    const std::unique_ptr<Active> span(active_);
    try {
        std::lock_guard lock(g_mutex);
        if (g_collecting != span->generation) return;  // began in a trace that has ended
        // After 262144 spans the earliest ones are kept and later ones only counted.
        if (g_events.size() >= kMaxSpans) {
            ++g_dropped;
            return;
        }
        g_events.push_back(
            SpanEvent{span->name, std::move(span->detail), span->beginMicros, end - span->beginMicros, ThreadId()});
    } catch (...) {
        // A span lost to memory exhaustion is not worth failing the request for.
    }
}

TraceCollection::TraceCollection() {
    std::lock_guard lock(g_mutex);
    generation_ = ++g_lastGeneration;
    g_collecting = generation_;
    g_events.clear();
    g_dropped = 0;
    g_startMicros = NowMicros();
    // Published last, once the buffer and the start time are ready for spans that see the new
    // number.
    detail::g_traceGeneration.store(generation_, std::memory_order_release);
}

TraceCollection::~TraceCollection() {
    // Ends the trace when the owner leaves without Finish, for example through an exception; the
    // JSON is thrown away.
    if (!finished_) Finish();
}

std::string TraceCollection::Finish() {
    finished_ = true;
    detail::g_traceGeneration.store(0, std::memory_order_release);
    std::vector<SpanEvent> events;
    int64_t startMicros = 0;
    uint64_t dropped = 0;
    {
        std::lock_guard lock(g_mutex);
        // A second call lands here, since the first set g_collecting to 0; it gets a document
        // without spans.
        if (g_collecting != generation_) return ToJson({}, 0, 0);
        g_collecting = 0;
        events.swap(g_events);
        startMicros = g_startMicros;
        dropped = g_dropped;
    }
    return ToJson(events, startMicros, dropped);
}

// Each bad byte is replaced on its own and scanning resumes at the next one: a cut-off E2 82 gives
// two U+FFFD. The result can thus be up to three times as long as text.
std::string ValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
        const unsigned char lead = byte(i);
        // C0 and C1 could only start overlong forms, F5 and up lie beyond U+10FFFF, and 80 to BF
        // are continuation bytes; all get 0.
        const size_t len = lead < 0x80                    ? 1
                           : (lead >= 0xC2 && lead <= 0xDF) ? 2
                           : (lead >= 0xE0 && lead <= 0xEF) ? 3
                           : (lead >= 0xF0 && lead <= 0xF4) ? 4
                                                            : 0;
        // The length test comes first, so the reads of following bytes stay inside text.
        bool ok = len != 0 && i + len <= text.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (byte(i + k) & 0xC0) == 0x80;
        // Overlong forms, UTF-16 surrogates and code points above U+10FFFF.
        if (ok && len >= 3) {
            const unsigned char second = byte(i + 1);
            // Only the second byte can reveal these: ED A0 80 would be the surrogate U+D800, and
            // F4 90 80 80 would be U+110000.
            ok = !(lead == 0xE0 && second < 0xA0) && !(lead == 0xED && second >= 0xA0) &&
                 !(lead == 0xF0 && second < 0x90) && !(lead == 0xF4 && second >= 0x90);
        }
        if (ok) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace pprofUtil
