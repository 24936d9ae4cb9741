/*
 * Supplies the pauses of the health wait, along with the monitor's interval and epoch, and hooks
 * that let tests replace them. pause_for uses a test sleeper when one is set and a real sleep
 * otherwise. The interval and the epoch are atomics that are read without the lock.
 */
#include "sidecar/run/pacing.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace vornelda::sidecar {
namespace {

constexpr std::chrono::milliseconds kMonitorInterval{5000};

std::mutex sleeper_mutex;
Sleeper test_sleeper;
std::atomic<std::int64_t> interval_ms{kMonitorInterval.count()};
std::atomic<std::uint64_t> epoch{0};

} // namespace

void pause_for(std::chrono::milliseconds duration) {
    Sleeper sleeper;
    {
        std::lock_guard lock(sleeper_mutex);
        // The sleeper is copied under the lock and called after it is released, so a slow test
        // sleeper never blocks other callers, and one that calls set_sleeper_for_tests cannot
        // deadlock.
        sleeper = test_sleeper;
    }
    if (sleeper) {
        sleeper(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

std::chrono::milliseconds monitor_interval() { return std::chrono::milliseconds(interval_ms.load()); }

std::uint64_t monitor_epoch() { return epoch.load(); }

void set_sleeper_for_tests(Sleeper sleeper) {
    std::lock_guard lock(sleeper_mutex);
    test_sleeper = std::move(sleeper);
}

void set_monitor_interval_for_tests(std::chrono::milliseconds interval) { interval_ms.store(interval.count()); }

void reset_pacing_for_tests() {
    set_sleeper_for_tests({});
    interval_ms.store(kMonitorInterval.count());
    // Bumping the epoch makes monitor_epoch differ from every value a running monitor captured at
    // its start.
    epoch.fetch_add(1);
}

} // namespace vornelda::sidecar
