#pragma once

#include "sidecar/base/unique_fd.hpp"

#include <window_shell/app_handle.hpp>

#include <string>

namespace vornelda::sidecar {

// Starts the sidecar (the environment's python running server.py from the sidecar folder) on a
// freshly probed free port of 127.0.0.1, unless a sidecar is already recorded. Reports its
// outcome only through the engine state: SERVICE_PORT, the ready flags (cleared on failure),
// the status message and the recorded child. Spawns are serialised, so at most one sidecar is
// ever started and recorded. Blocks while the environment check runs its Python processes.
void spawn_sidecar(ws::AppHandle& app);

// Drains one output pipe of the sidecar on a detached thread, logging every non-blank line as
// "[local-ocr] {line}" (Info for "stdout", Warn for "stderr"). Takes the pipe over.
void pipe_child_logs(UniqueFd pipe, std::string name);

enum class RecordedSidecar {
    None,     // no sidecar recorded (none started, or the last one was killed)
    Running,  // recorded and not ended
    Exited,   // recorded, but it has ended (it is reaped here if nobody had yet)
};

// Whether a sidecar is recorded and still runs. Never blocks.
RecordedSidecar recorded_sidecar_state();

// Why the recorded sidecar ended: the last lines of its standard error (waiting briefly for them),
// else its exit status ("it exited with status 2", "it was ended by signal 9").
std::string recorded_sidecar_exit_report();

// The provider the recorded sidecar was started with (it reads it only at its start); empty
// when no sidecar has been recorded yet.
std::string provider_of_recorded_sidecar();

// Kills the recorded sidecar (if any) and empties the slot; the killed process is reaped in the
// background. Does nothing when the slot's lock has failed.
void kill_recorded_sidecar();

} // namespace vornelda::sidecar
