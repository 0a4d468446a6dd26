// The task model: every background task of the process is started or marked here,
// so the count the monitor reads is the real one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace taskUtil {

/// Runs fn on a new detached thread named name (its first 15 bytes), counted as a task for
/// as long as it runs.
void Go(std::string name, std::function<void()> fn);

/// Marks a task that is not a thread (a coroutine, a connection): counted while alive.
class TaskScope {
public:
    explicit TaskScope(const char* name);
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

private:
    const char* name_;
};

/// Number of tasks that exist now, the main task included (never less than 1).
int64_t Count();

}  // namespace taskUtil
