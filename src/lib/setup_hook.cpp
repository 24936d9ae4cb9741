/*
 * Spawns the sidecar's start-and-monitor task on its own copy of the app handle and always reports
 * success.
 */
#include "lib/setup_hook.hpp"

#include "sidecar/run/start_and_monitor.hpp"

namespace vornelda {

std::expected<void, std::string> setup_hook(ws::AppHandlePtr app) {
    ws::AppHandlePtr handle = app;
    app->spawn([handle] { sidecar::start_and_monitor(handle); });
    return {};
}

} // namespace vornelda
