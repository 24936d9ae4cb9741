#include <window_shell/runtime.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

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
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    release.set_value();
}

TEST(Runtime, DelayedTasksRunWhenDueInDueOrderWithoutHoldingAWorker) {
    ws::Runtime runtime;
    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> done;
    const auto start = std::chrono::steady_clock::now();
    runtime.spawn_after(300ms, [&] {
        std::lock_guard lock(mutex);
        order.push_back(2);
        done.set_value();
    });
    runtime.spawn_after(100ms, [&] {
        std::lock_guard lock(mutex);
        order.push_back(1);
    });
    EXPECT_EQ(runtime.worker_count(), 0u);  // waiting is the timer's job
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Runtime, AThrowingTaskDoesNotTakeThePoolDown) {
    ws::Runtime runtime;
    for (int i = 0; i < 4; ++i) runtime.spawn([] { throw std::runtime_error("boom"); });
    std::promise<void> ran;
    runtime.spawn([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Runtime, IdleWorkersLeave) {
    ws::Runtime runtime(50ms);
    std::promise<void> ran;
    runtime.spawn([&ran] { ran.set_value(); });
    ran.get_future().wait();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (runtime.worker_count() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runtime.worker_count(), 0u);
}

} // namespace
