// A Lua script run by its digest (EVALSHA), sent again with its text when the server has
// forgotten it (restarted, or SCRIPT FLUSH): what every caller of a script needs.
#pragma once

#include <span>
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

private:
    std::string text_, sha_;
};

/// Script calls by deadline (timeout after the call). Calls made on fibers of one thread in one
/// turn of its loop share a round trip: each parks, and on the loop's next turn they go to Redis
/// together as one pipeline. Off a fiber a call goes alone. pool must outlive the object.
class GatheredCalls {
public:
    GatheredCalls(RedisPool& pool, Clock::duration timeout) : pool_(pool), timeout_(timeout) {}
    GatheredCalls(const GatheredCalls&) = delete;
    GatheredCalls& operator=(const GatheredCalls&) = delete;

    Result Eval(const Script& script, const std::vector<std::string>& keys, const std::vector<std::string>& args);

private:
    struct Waiting;
    std::vector<Waiting*>& WaitingHere();
    void RunGathered();
    void Run(std::span<Waiting* const> calls);

    RedisPool& pool_;
    const Clock::duration timeout_;
};

}  // namespace redisUtil
