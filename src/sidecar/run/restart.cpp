#include "sidecar/run/restart.hpp"

#include "sidecar/run/health.hpp"
#include "sidecar/state/provider.hpp"
#include "sidecar/run/service_wait.hpp"
#include "sidecar/run/spawn.hpp"
#include "sidecar/state/state.hpp"
#include "sidecar/state/status.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vornelda::sidecar {
namespace {

std::mutex restart_mutex;
// Counts finished restarts; read before queueing so a caller can tell that one finished while
// it waited. The outcome below is written only under restart_mutex.
std::atomic<std::uint64_t> finished_restarts{0};
std::optional<std::string> last_restart_error; // nothing: the last restart succeeded
std::string last_restart_provider;             // the provider the last restart started with

} // namespace

RestartUnderWay::~RestartUnderWay() {
    if (RESTARTS_RUNNING.fetch_sub(1) == 1) emit_local_ocr_status(app_);
}

std::expected<void, std::string> restart_sidecar(ws::AppHandle& app) {
    // Under way (for the status) from the moment it is asked for, queued or not.
    RestartUnderWay under_way(app);
    const std::uint64_t seen = finished_restarts.load();
    std::lock_guard lock(restart_mutex);
    // A caller that queued behind a restart takes that restart's outcome, success or failure:
    // a second restart right after would only kill a fresh sidecar, or fail the same way after
    // another wait. The sidecar learns its provider only at its start, so the outcome stands in
    // only when it was reached with the provider that is stored now.
    const std::string provider = current_ocr_provider(app);
    if (finished_restarts.load() != seen && last_restart_provider == provider) {
        if (!last_restart_error) return {};
        return std::unexpected(*last_restart_error);
    }

    kill_recorded_sidecar();
    retire_sidecar_answers("Restarting local OCR engine");
    spawn_sidecar(app);
    const bool answered = wait_for_service(app);
    const bool succeeded = answered && OCR_READY.load();
    last_restart_provider = succeeded ? provider_of_recorded_sidecar() : provider;
    last_restart_error = succeeded ? std::nullopt : std::optional<std::string>(current_message());
    finished_restarts.fetch_add(1);
    if (succeeded) return {};
    return std::unexpected(*last_restart_error);
}

} // namespace vornelda::sidecar
