/*
 * Implements counters and histograms whose updates go to a per-thread shard without a lock, and a
 * registry that owns the metrics and renders them. Reads add up the shards, so a scrape can miss
 * updates that are still arriving. Registering checks the name, stores an entry and then attaches
 * the metric to it, handing back a reference that lives as long as the registry. Rendering walks
 * the entries in order under the registry's mutex, then runs the collectors.
 */
#include "tessel/promUtil/metrics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace promUtil {

namespace detail {

size_t ShardIndex() {
    static std::atomic<size_t> next{0};
    // Threads are numbered in the order of their first use. With 8 shards the ninth thread has
    // number 8 and shares shard 0 with the first, which is why the slots must be atomic.
    thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return index;
}

}  // namespace detail

uint64_t Counter::Value() const {
    uint64_t sum = 0;
    // The slots are read one after another, so the sum isn't a picture of a single instant.
    for (const Slot& s : slots_) sum += s.v.load(std::memory_order_relaxed);
    return sum;
}

Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
    for (size_t i = 0; i < bounds_.size(); ++i) {
        // Strict rising keeps the binary search in Observe valid and rules out two buckets with
        // the same le. An empty list passes and leaves just the +Inf bucket.
        if (!std::isfinite(bounds_[i]) || (i > 0 && bounds_[i] <= bounds_[i - 1]))
            throw std::invalid_argument("histogram bounds must be finite and strictly rising");
    }
    // Bucket counts (bounds + the +Inf one) and the sum, padded to whole cache lines so that
    // two threads never write the same line.
    size_t slots = bounds_.size() + 2;
    // Rounds up to a multiple of 8 slots of 8 bytes: 13 bounds need 15 slots and get 16, which is
    // 128 bytes or two 64-byte lines.
    stride_ = (slots + 7) / 8 * 8;
    // make_unique zeroes the array, and all-zero bits also read as the double 0.0, so the sums
    // start right.
    slots_ = std::make_unique<std::atomic<uint64_t>[]>(stride_ * detail::kShards);
}

void Histogram::Observe(double v) {
    // Finds the first bound not below v, which makes bounds inclusive: with bounds 1 and 2.5, the
    // value 1 goes to bucket 0, 2 to bucket 1 and 3 to bucket 2, the +Inf one. v must not be NaN,
    // as that would turn the shard's sum into NaN for good.
    size_t bucket = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
    std::atomic<uint64_t>* shard = Shard(detail::ShardIndex());
    shard[bucket].fetch_add(1, std::memory_order_relaxed);
    // The sum's slot is written only by this shard's thread(s): a load and a store would do for
    // one thread, but shards may be shared when there are more threads than shards.
    std::atomic<uint64_t>& sum = shard[bounds_.size() + 1];
    // The slot holds the bits of a double, so an integer fetch_add would corrupt it. A failed
    // exchange reloads old, and the addition is redone on the fresh value.
    uint64_t old = sum.load(std::memory_order_relaxed);
    while (!sum.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                      std::memory_order_relaxed)) {
    }
}

Histogram::Snapshot Histogram::Read() const {
    Snapshot s;
    s.cumulative.assign(bounds_.size() + 1, 0);
    for (size_t k = 0; k < detail::kShards; ++k) {
        const std::atomic<uint64_t>* shard = Shard(k);
        for (size_t b = 0; b <= bounds_.size(); ++b) s.cumulative[b] += shard[b].load(std::memory_order_relaxed);
        // Read apart from the buckets, so during updates the sum may include an observation that
        // the count lacks, or the reverse.
        s.sum += std::bit_cast<double>(shard[bounds_.size() + 1].load(std::memory_order_relaxed));
    }
    // Turns counts per bucket into running totals, as the format wants them: 2, 3, 1 become 2, 5,
    // 6.
    for (size_t b = 1; b < s.cumulative.size(); ++b) s.cumulative[b] += s.cumulative[b - 1];
    // The count is the +Inf bucket's, so the two always agree, even while observations arrive.
    s.count = s.cumulative.back();
    return s;
}

std::vector<double> DurationBuckets() {
    return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
}

void WriteHistogram(Writer& w, std::string_view name, const LabelViews& labels, const Histogram& h) {
    Histogram::Snapshot s = h.Read();
    std::string bucket = std::string(name) + "_bucket";
    std::string le;
    for (size_t b = 0; b < h.Bounds().size(); ++b) {
        // One buffer serves all bounds; this works because Sample copies the text into the output
        // before the next round changes it.
        le.clear();
        AppendValue(le, h.Bounds()[b]);
        w.Sample(bucket, labels, s.cumulative[b], {"le", le});
    }
    // Bounds() doesn't contain +Inf, so its bucket is written after the loop, from the same number
    // as _count.
    w.Sample(bucket, labels, s.count, {"le", "+Inf"});
    w.Sample(std::string(name) + "_sum", labels, s.sum);
    w.Sample(std::string(name) + "_count", labels, s.count);
}

// ---- registry

struct Registry::Entry {
    std::string name, help;
    Type type;
    std::vector<std::string> labelNames;
    // Just one of these six pointers is set, by the Add method that made the entry, and Render
    // picks the output by testing them.
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
    std::unique_ptr<Family<Counter>> counters;
    std::unique_ptr<Family<Gauge>> gauges;
    std::unique_ptr<Family<Histogram>> histograms;
};

Registry::Registry() = default;
// Defined here because destroying entries_ needs the complete Entry, which the header only
// declares.
Registry::~Registry() = default;

// Throws before anything is stored, so a refused name leaves the registry unchanged. The new entry
// has no metric yet; the caller attaches it after the mutex is released, so registration has to be
// over before the first Render.
Registry::Entry& Registry::Add(const std::string& name, const std::string& help, Type type,
                               const std::vector<std::string>& labelNames) {
    if (!ValidMetricName(name)) throw std::invalid_argument("invalid metric name: " + name);
    // "le" is refused for histograms because WriteHistogram adds that label itself and it would
    // appear twice.
    for (const auto& l : labelNames)
        if (!ValidLabelName(l) || (type == Type::Histogram && l == "le"))
            throw std::invalid_argument("invalid label name: " + l);
    std::lock_guard lk(mu_);
    for (const auto& e : entries_)
        if (e->name == name) throw std::invalid_argument("metric registered twice: " + name);
    auto e = std::make_unique<Entry>();
    e->name = name;
    e->help = help;
    e->type = type;
    e->labelNames = labelNames;
    entries_.push_back(std::move(e));
    // Stays valid when the vector grows, since only the pointers move and not the entries.
    return *entries_.back();
}

Counter& Registry::AddCounter(const std::string& name, const std::string& help) {
    Entry& e = Add(name, help, Type::Counter, {});
    e.counter = std::make_unique<Counter>();
    return *e.counter;
}

Gauge& Registry::AddGauge(const std::string& name, const std::string& help) {
    Entry& e = Add(name, help, Type::Gauge, {});
    e.gauge = std::make_unique<Gauge>();
    return *e.gauge;
}

Histogram& Registry::AddHistogram(const std::string& name, const std::string& help, std::vector<double> bounds) {
    // Built before Add so that bad bounds throw before the name is taken.
    auto h = std::make_unique<Histogram>(std::move(bounds));
    Entry& e = Add(name, help, Type::Histogram, {});
    e.histogram = std::move(h);
    return *e.histogram;
}

Family<Counter>& Registry::AddCounterFamily(const std::string& name, const std::string& help,
                                            std::vector<std::string> labelNames) {
    // Add copies the label names for Render; only then may they be moved into the family.
    Entry& e = Add(name, help, Type::Counter, labelNames);
    e.counters = std::make_unique<Family<Counter>>(std::move(labelNames), [] { return std::make_unique<Counter>(); });
    return *e.counters;
}

Family<Gauge>& Registry::AddGaugeFamily(const std::string& name, const std::string& help,
                                        std::vector<std::string> labelNames) {
    Entry& e = Add(name, help, Type::Gauge, labelNames);
    e.gauges = std::make_unique<Family<Gauge>>(std::move(labelNames), [] { return std::make_unique<Gauge>(); });
    return *e.gauges;
}

Family<Histogram>& Registry::AddHistogramFamily(const std::string& name, const std::string& help,
                                                std::vector<std::string> labelNames, std::vector<double> bounds) {
    Histogram check(bounds);  // bad bounds fail here, not at the first child
    Entry& e = Add(name, help, Type::Histogram, labelNames);
    // The lambda owns the bounds, as it is called for each new child long after this method has
    // returned.
    e.histograms = std::make_unique<Family<Histogram>>(
            std::move(labelNames), [bounds = std::move(bounds)] { return std::make_unique<Histogram>(bounds); });
    return *e.histograms;
}

void Registry::AddCollector(std::function<void(Writer&)> collect) {
    std::lock_guard lk(mu_);
    collectors_.push_back(std::move(collect));
}

namespace {

// The result only views the strings, so both vectors must outlive it. It indexes values by the
// length of names, which Family::Get guarantees by refusing a different count.
LabelViews Zip(const std::vector<std::string>& names, const std::vector<std::string>& values) {
    LabelViews out;
    out.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) out.emplace_back(names[i], values[i]);
    return out;
}

}  // namespace

std::string Registry::Render() const {
    Writer w;
    // Held to the end, collectors included. A collector must not call back into this registry,
    // because std::mutex can't be locked twice by one thread.
    std::lock_guard lk(mu_);
    for (const auto& e : entries_) {
        w.Family(e->name, e->help, e->type);
        if (e->counter) w.Sample(e->name, {}, e->counter->Value());
        if (e->gauge) w.Sample(e->name, {}, e->gauge->Value());
        if (e->histogram) WriteHistogram(w, e->name, {}, *e->histogram);
        // ForEach holds the family's lock while the children are written, so a Get on that family
        // waits meanwhile. A family without children yields only its header.
        if (e->counters)
            e->counters->ForEach([&](const auto& v, const Counter& c) { w.Sample(e->name, Zip(e->labelNames, v), c.Value()); });
        if (e->gauges)
            e->gauges->ForEach([&](const auto& v, const Gauge& g) { w.Sample(e->name, Zip(e->labelNames, v), g.Value()); });
        if (e->histograms)
            e->histograms->ForEach([&](const auto& v, const Histogram& h) { WriteHistogram(w, e->name, Zip(e->labelNames, v), h); });
    }
    // Collectors write straight to w, so their names aren't checked against the registered ones;
    // keeping them distinct is up to the collectors.
    for (const auto& c : collectors_) c(w);
    return w.Take();
}

}  // namespace promUtil
