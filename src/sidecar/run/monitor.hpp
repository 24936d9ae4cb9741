#pragma once

#include <window_shell/app_handle.hpp>

#include <cstddef>

namespace vornelda::sidecar {

// Starts the health watch that follows a setup run for the rest of the process: a health check
// every 5 s (on the application's timers, so no worker is held between checks). Three missed
// checks in a row, or a recorded sidecar that has ended, mark the engine "Local OCR sidecar is
// unreachable" and bring it back with restarts: the first at once, then after growing pauses;
// when those are spent the monitor logs that it gave up, leaves the last restart's message
// (the reason) standing and recovery to the next answer or to a Retry. Only one watch ever runs:
// false when one already does.
bool start_monitor(ws::AppHandlePtr app);

// How many restarts the monitor tries in a row before it gives up.
inline constexpr std::size_t MONITOR_RESTART_ATTEMPTS = 3;

} // namespace vornelda::sidecar
