#include "tessel/logUtil/repeatFolder.h"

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
            // Forget the lines whose interval is over; if all are recent, start afresh.
            std::erase_if(seen_, [&](const auto& kv) { return now - kv.second.written >= interval_ && kv.second.folded == 0; });
            if (seen_.size() >= kMaxKeys) seen_.clear();
        }
        it = seen_.emplace(std::string(line), Seen{}).first;
    }
    uint64_t folded = it->second.folded;
    it->second = Seen{now, 0};
    return folded;
}

std::string RepeatFolder::Suffix(uint64_t folded) {
    if (folded == 0) return {};
    return " (" + std::to_string(folded) + " identical lines folded)";
}

}  // namespace logUtil
