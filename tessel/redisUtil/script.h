// A Lua script run by its digest (EVALSHA), sent again with its text when the server has
// forgotten it (restarted, or SCRIPT FLUSH): what every caller of a script needs.
#pragma once

#include <string>
#include <vector>

#include "tessel/redisUtil/redisPool.h"

namespace redisUtil {

class Script {
public:
    explicit Script(std::string text);

    /// EVALSHA with the keys and the arguments.
    std::vector<std::string> Call(const std::vector<std::string>& keys, const std::vector<std::string>& args) const;
    /// The same call (an argv of Call) with the script's text, for a server that answered NOSCRIPT.
    std::vector<std::string> WithText(std::vector<std::string> call) const;
    /// The server does not hold the script: the call is to go again WithText.
    static bool Forgotten(const Result& result);

    /// One call, by deadline.
    Result Run(RedisPool& pool, const std::vector<std::string>& keys, const std::vector<std::string>& args,
               Clock::time_point deadline) const;

private:
    std::string text_, sha_;
};

}  // namespace redisUtil
