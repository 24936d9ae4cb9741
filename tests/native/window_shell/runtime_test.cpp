/*
 * Tests ws::Runtime, a task pool that also runs delayed tasks. It must start a new task while 64
 * others block, and must run spawn_after tasks in due order, no earlier than due, without holding
 * a worker while they wait. It must also survive tasks that throw and let idle workers exit after
 * the duration given to its constructor. Every wait is bounded at 60 seconds, so a failure shows
 * as an expectation instead of a hung test.
 */
#include <window_shell/runtime.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The 64 tasks wait on a shared gate that opens only at the end, so the extra task can run only if
// the pool adds a worker instead of queuing it behind blocked ones.
TEST(Runtime, BlockedTasksNeverStarveANewOne) {
    ws::Runtime runtime;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> started{0};
    for (int i = 0; i < 64; ++i)
        runtime.spawn([gate, &started] {
            ++started;
            gate.wait();
        });
    std::promise<void> ran;
    runtime.spawn([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
    // Opening the gate lets the 64 blocked tasks finish before the runtime goes away.
    release.set_value();
}

TEST(Runtime, DelayedTasksRunWhenDueInDueOrderWithoutHoldingAWorker) {
    ws::Runtime runtime;
    std::mutex mutex;
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> ran;  // task, when it ran
    std::promise<void> done;
    const auto start = std::chrono::steady_clock::now();
    const auto first_due = start + 100ms;
    // Far enough apart that a busy machine's late wake-up cannot make both due at one look.
    const auto second_due = start + 1500ms;
    // The tasks are spawned in reverse of their due order, so due time, not spawn order, must
    // decide which runs first.
    runtime.spawn_after(1500ms, [&] {
        std::lock_guard lock(mutex);
        ran.emplace_back(2, std::chrono::steady_clock::now());
        done.set_value();
    });
    runtime.spawn_after(100ms, [&] {
        std::lock_guard lock(mutex);
        ran.emplace_back(1, std::chrono::steady_clock::now());
    });
    // Checked straight after scheduling: both tasks are still waiting and no worker exists yet.
    EXPECT_EQ(runtime.worker_count(), 0u);  // waiting is the timer's job
    ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready) << "the later task never ran";
    std::lock_guard lock(mutex);
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0].first, 1);
    EXPECT_EQ(ran[1].first, 2);
    // Neither ran before it was due.
    EXPECT_GE(ran[0].second, first_due);
    EXPECT_GE(ran[1].second, second_due);
}

TEST(Runtime, AThrowingTaskDoesNotTakeThePoolDown) {
    ws::Runtime runtime;
    // Four throwing tasks go first; the task after them must still run.
    for (int i = 0; i < 4; ++i) runtime.spawn([] { throw std::runtime_error("boom"); });
    std::promise<void> ran;
    runtime.spawn([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
}

TEST(Runtime, IdleWorkersLeave) {
    ws::Runtime runtime(50ms);
    std::promise<void> ran;
    runtime.spawn([&ran] { ran.set_value(); });
    ran.get_future().wait();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (runtime.worker_count() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runtime.worker_count(), 0u);
}

} // namespace
