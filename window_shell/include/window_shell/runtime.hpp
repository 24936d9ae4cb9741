#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace ws {

// The async runtime: a pool that grows whenever every worker is busy, so a task that blocks
// for minutes (a child process, a download, a long HTTP post) never holds up another one, and
// a timer that hands delayed tasks to the pool when they are due without holding a worker
// while it waits. Idle workers leave after a while. A task's exception is caught and dropped:
// callers that must report failures catch inside their task.
class Runtime {
public:
    explicit Runtime(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void spawn(std::function<void()> task);
    void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);

    // Threads currently owned by the pool (for tests and diagnostics).
    std::size_t worker_count() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace ws
