// Counters, gauges and histograms that hot paths update without a lock, and the registry that
// renders them only when scraped.
//
// Counters and histograms keep one slot set per shard; a thread always adds to its own shard
// (relaxed atomics on a cache line no other thread normally writes), and a scrape sums the
// shards. Labelled families hand out children by label values under a lock: callers on hot
// paths look a child up once and keep the reference (children live as long as the family).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/promUtil/exposition.h"

namespace promUtil {

namespace detail {
inline constexpr size_t kShards = 8;
/// This thread's shard, fixed at its first use.
size_t ShardIndex();
}  // namespace detail

/// A monotonically rising count.
class Counter {
public:
    void Inc(uint64_t n = 1) {
        slots_[detail::ShardIndex()].v.fetch_add(n, std::memory_order_relaxed);
    }
    uint64_t Value() const;

private:
    struct alignas(64) Slot {
        std::atomic<uint64_t> v{0};
    };
    Slot slots_[detail::kShards];
};

/// A value that goes up and down, or is set.
class Gauge {
public:
    void Set(double v) { v_.store(v, std::memory_order_relaxed); }
    void Add(double d) { v_.fetch_add(d, std::memory_order_relaxed); }
    double Value() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> v_{0};
};

/// Observations counted into buckets by upper bound (inclusive), with their sum.
class Histogram {
public:
    /// bounds: strictly rising, finite; the +Inf bucket is implied.
    explicit Histogram(std::vector<double> bounds);
    void Observe(double v);

    struct Snapshot {
        std::vector<uint64_t> cumulative;  // per bound, then +Inf (== count)
        double sum = 0;
        uint64_t count = 0;
    };
    Snapshot Read() const;
    const std::vector<double>& Bounds() const { return bounds_; }

private:
    std::vector<double> bounds_;
    size_t stride_;  // slots per shard: buckets + the sum, rounded up to whole cache lines
    std::unique_ptr<std::atomic<uint64_t>[]> slots_;  // counts, then the sum's bits
    std::atomic<uint64_t>* Shard(size_t i) const { return &slots_[i * stride_]; }
};

/// Buckets of request durations in seconds: 0.5 ms to 5 s.
std::vector<double> DurationBuckets();

/// A metric family with labels. Get creates a child on first use; children are never removed.
template <class T>
class Family {
public:
    Family(std::vector<std::string> labelNames, std::function<std::unique_ptr<T>()> make)
        : labelNames_(std::move(labelNames)), make_(std::move(make)) {}

    /// The child for these label values (one per label name, in order).
    T& Get(const std::vector<std::string>& values);

    const std::vector<std::string>& LabelNames() const { return labelNames_; }
    /// Calls fn(values, child) for each child, in creation order, under the family's lock.
    void ForEach(const std::function<void(const std::vector<std::string>&, const T&)>& fn) const;

private:
    const std::vector<std::string> labelNames_;
    const std::function<std::unique_ptr<T>()> make_;
    mutable std::mutex mu_;
    std::vector<std::pair<std::vector<std::string>, std::unique_ptr<T>>> children_;
};

/// The families of one exposition, rendered in registration order, then the collectors'.
/// Registration is for start-up; it throws std::invalid_argument for an invalid or repeated name.
class Registry {
public:
    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    Counter& AddCounter(const std::string& name, const std::string& help);
    Gauge& AddGauge(const std::string& name, const std::string& help);
    Histogram& AddHistogram(const std::string& name, const std::string& help, std::vector<double> bounds);
    Family<Counter>& AddCounterFamily(const std::string& name, const std::string& help,
                                      std::vector<std::string> labelNames);
    Family<Gauge>& AddGaugeFamily(const std::string& name, const std::string& help,
                                  std::vector<std::string> labelNames);
    Family<Histogram>& AddHistogramFamily(const std::string& name, const std::string& help,
                                          std::vector<std::string> labelNames, std::vector<double> bounds);
    /// Writes families of its own at each scrape (values read from elsewhere: pools, /proc).
    void AddCollector(std::function<void(Writer&)> collect);

    /// The whole exposition.
    std::string Render() const;

private:
    struct Entry;
    Entry& Add(const std::string& name, const std::string& help, Type type,
               const std::vector<std::string>& labelNames);
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<std::function<void(Writer&)>> collectors_;
};

/// Writes one histogram's samples (buckets with le, _sum, _count) under name.
void WriteHistogram(Writer& w, std::string_view name, const LabelViews& labels, const Histogram& h);

// ---- template members

template <class T>
T& Family<T>::Get(const std::vector<std::string>& values) {
    std::lock_guard lk(mu_);
    for (auto& [v, child] : children_)
        if (v == values) return *child;
    if (values.size() != labelNames_.size()) throw std::invalid_argument("label values do not match the label names");
    children_.emplace_back(values, make_());
    return *children_.back().second;
}

template <class T>
void Family<T>::ForEach(const std::function<void(const std::vector<std::string>&, const T&)>& fn) const {
    std::lock_guard lk(mu_);
    for (const auto& [v, child] : children_) fn(v, *child);
}

}  // namespace promUtil
