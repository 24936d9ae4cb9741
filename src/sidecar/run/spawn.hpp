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

// The provider the recorded sidecar was started with (it reads it only at its start); empty
// when no sidecar has been recorded yet.
std::string provider_of_recorded_sidecar();

// Kills the recorded sidecar (if any) and empties the slot; the killed process is reaped in the
// background. Does nothing when the slot's lock has failed.
void kill_recorded_sidecar();

} // namespace vornelda::sidecar
