#pragma once

#include <window_shell/app_handle.hpp>

#include <expected>
#include <string>

namespace vornelda::sidecar {

// The engine's main sequence: provisions the OCR environment and models, verifies the engine,
// starts the sidecar, waits for its health and then watches it every 5 s for the rest of the
// process (see monitor.hpp: the watch also restarts a sidecar that has gone). Blocks the calling task until the wait for the sidecar's health has ended (the
// monitor then runs on timers of the application) or a setup step has failed. Only one run is
// ever active: a call while another run is active returns at once and sends nothing.
void start_and_monitor(ws::AppHandlePtr app);

// The `retry_ocr_setup` command: starts a new run as a detached task when no run is active. Once a
// run has set the engine up and started the sidecar, a retry while the engine is not ready and no
// restart runs restarts the sidecar instead (a detached task; its wait reports the outcome).
// Never fails; the command always resolves with null.
std::expected<void, std::string> retry_ocr_setup(ws::AppHandlePtr app);

} // namespace vornelda::sidecar
