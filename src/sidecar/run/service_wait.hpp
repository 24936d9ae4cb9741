#pragma once

#include <window_shell/app_handle.hpp>

namespace vornelda::sidecar {

// Repeats the health check after a spawn: at most 60 attempts, the first at once, then 0.5 s
// apart for the first ten and 1 s apart after (a sleep also follows the last miss). An answer
// is recorded in the engine state and ends the wait with true, even when it reports the OCR
// engine not ready; with no answer the flags are cleared, the message becomes "Local OCR sidecar
// did not start" and the result is false. Sends one "local-ocr-status" at its end either way.
//
// The wait ends early, with false, when there is nothing left to wait for: no sidecar was started
// (the start's own message stays), or the recorded sidecar has ended (the message becomes "Local
// OCR sidecar did not start: " and the last lines of its standard error). When a restart begins a
// new sidecar generation during the wait, the wait ends with false and leaves the state to it.
bool wait_for_service(ws::AppHandle& app);

} // namespace vornelda::sidecar
