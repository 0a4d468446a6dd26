#include "tessel/redisUtil/script.h"

#include <openssl/sha.h>

namespace redisUtil {

Script::Script(std::string text) : text_(std::move(text)) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text_.data()), text_.size(), d);
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : d) {
        sha_ += hex[c >> 4];
        sha_ += hex[c & 15];
    }
}

std::vector<std::string> Script::Call(const std::vector<std::string>& keys, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"EVALSHA", sha_, std::to_string(keys.size())};
    argv.insert(argv.end(), keys.begin(), keys.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> Script::WithText(std::vector<std::string> call) const {
    call[0] = "EVAL";
    call[1] = text_;
    return call;
}

bool Script::Forgotten(const Result& result) { return result.err && result.err->starts_with("NOSCRIPT"); }

Result Script::Run(RedisPool& pool, const std::vector<std::string>& keys, const std::vector<std::string>& args,
                   Clock::time_point deadline) const {
    std::vector<std::string> call = Call(keys, args);
    Result result = pool.Do(call, deadline);
    if (Forgotten(result)) result = pool.Do(WithText(std::move(call)), deadline);
    return result;
}

}  // namespace redisUtil
