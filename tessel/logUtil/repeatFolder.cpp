#include "tessel/logUtil/repeatFolder.h"

#include <utility>

namespace logUtil {

std::optional<uint64_t> RepeatFolder::Pass(std::string_view line, Clock::time_point now) {
    std::lock_guard lk(mu_);
    auto it = seen_.find(std::string(line));
    if (it != seen_.end() && now - it->second.written < interval_) {
        ++it->second.folded;
        return std::nullopt;
    }
    if (it == seen_.end()) {
        if (seen_.size() >= kMaxKeys) {
            // Forget the lines whose interval is over; if all are recent, start afresh. A count
            // not yet told is kept for TakeDue, up to a bound of its own.
            std::erase_if(seen_, [&](const auto& kv) { return now - kv.second.written >= interval_ && kv.second.folded == 0; });
            if (seen_.size() >= kMaxKeys) {
                for (auto& [text, seen] : seen_)
                    if (seen.folded > 0 && evicted_.size() < kMaxKeys) evicted_.push_back({text, seen.folded});
                seen_.clear();
            }
        }
        it = seen_.emplace(std::string(line), Seen{}).first;
    }
    uint64_t folded = it->second.folded;
    it->second = Seen{now, 0};
    return folded;
}

std::vector<RepeatFolder::Pending> RepeatFolder::TakeDue(Clock::time_point now, bool everything) {
    std::lock_guard lk(mu_);
    std::vector<Pending> due = std::exchange(evicted_, {});
    for (auto it = seen_.begin(); it != seen_.end();) {
        bool over = now - it->second.written >= interval_;
        if ((over || everything) && it->second.folded > 0) {
            due.push_back({it->first, std::exchange(it->second.folded, 0)});
        }
        // A line quiet for a whole interval is forgotten: its next one passes anyway.
        if (over && it->second.folded == 0) it = seen_.erase(it);
        else ++it;
    }
    return due;
}

std::string RepeatFolder::Suffix(uint64_t folded) {
    if (folded == 0) return {};
    return " (" + std::to_string(folded) + " identical lines folded)";
}

}  // namespace logUtil
