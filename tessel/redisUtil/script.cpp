#include "tessel/redisUtil/script.h"

#include <openssl/sha.h>

#include <algorithm>
#include <utility>

#include "tessel/taskUtil/fdLoop.h"
#include "tessel/taskUtil/fiber.h"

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

bool Script::Forgotten(const Result& result) { return result.err && result.err.Text().starts_with("NOSCRIPT"); }

namespace {
// The most calls one pipeline carries.
constexpr size_t kGroupCalls = 64;
}  // namespace

struct GatheredCalls::Waiting {
    std::vector<std::string> argv;
    const Script* script;
    Result result;
    taskUtil::Fiber* fiber;
};

Result GatheredCalls::Eval(const Script& script, const std::vector<std::string>& keys,
                           const std::vector<std::string>& args) {
    Waiting w{script.Call(keys, args), &script, {}, taskUtil::CurrentFiber()};
    if (w.fiber && taskUtil::CanWaitFd()) {
        std::vector<Waiting*>& waiting = WaitingHere();
        // The first call of a turn leads: woken on the loop's next turn, it takes every call
        // gathered meanwhile to Redis on its own fiber, which parks on the socket, so the
        // thread serves the others while Redis answers (or does not).
        bool leads = waiting.empty();
        if (!leads || taskUtil::Later([f = w.fiber] { taskUtil::Wake(f); })) {
            waiting.push_back(&w);
            taskUtil::Park();
            if (leads) RunGathered();
            return std::move(w.result);
        }
    }
    std::vector<Waiting*> one{&w};
    Run(one);
    return std::move(w.result);
}

// This thread's parked calls, per object.
std::vector<GatheredCalls::Waiting*>& GatheredCalls::WaitingHere() {
    thread_local std::vector<std::pair<const GatheredCalls*, std::vector<Waiting*>>> t_waiting;
    for (auto& [owner, waiting] : t_waiting)
        if (owner == this) return waiting;
    return t_waiting.emplace_back(this, std::vector<Waiting*>{}).second;
}

void GatheredCalls::RunGathered() {
    std::vector<Waiting*> all = std::exchange(WaitingHere(), {});
    for (size_t i = 0; i < all.size(); i += kGroupCalls)
        Run(std::span<Waiting* const>(all).subspan(i, std::min(kGroupCalls, all.size() - i)));
    // The leader is all[0] and goes on by itself; the others are woken from the loop.
    if (all.size() > 1)
        taskUtil::Later([others = std::vector<Waiting*>(all.begin() + 1, all.end())] {
            for (Waiting* w : others) taskUtil::Wake(w->fiber);
        });
}

// One pipeline; a restarted (or flushed) server has forgotten the scripts: the calls it
// refused for that go again with the script text.
void GatheredCalls::Run(std::span<Waiting* const> calls) {
    auto deadline = Clock::now() + timeout_;
    std::vector<std::vector<std::string>> argvs;
    argvs.reserve(calls.size());
    for (Waiting* w : calls) argvs.push_back(w->argv);
    std::vector<Result> results = pool_.DoAll(argvs, deadline);
    std::vector<Waiting*> again;
    argvs.clear();
    for (size_t i = 0; i < calls.size(); ++i) {
        calls[i]->result = std::move(results[i]);
        if (Script::Forgotten(calls[i]->result)) {
            again.push_back(calls[i]);
            argvs.push_back(calls[i]->script->WithText(calls[i]->argv));
        }
    }
    if (again.empty()) return;
    results = pool_.DoAll(argvs, deadline);
    for (size_t i = 0; i < again.size(); ++i) again[i]->result = std::move(results[i]);
}

}  // namespace redisUtil
