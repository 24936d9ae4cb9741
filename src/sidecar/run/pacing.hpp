#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

// How long the engine waits between health checks. Kept apart so tests can run the 55 s wait
// and the 5 s monitor in milliseconds.
namespace vornelda::sidecar {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Sleeps between the attempts of the health wait (blocks the calling thread).
void pause_for(std::chrono::milliseconds duration);

// The pause between two monitor checks: 5 s.
std::chrono::milliseconds monitor_interval();

// A monitor keeps running only while the epoch it started in is current.
std::uint64_t monitor_epoch();

// Test support only.
void set_sleeper_for_tests(Sleeper sleeper);
void set_monitor_interval_for_tests(std::chrono::milliseconds interval);
// Real sleeps, the 5 s interval again, and every running monitor stops at its next check.
void reset_pacing_for_tests();

} // namespace vornelda::sidecar
