#include "sidecar/run/restart.hpp"

#include "sidecar/state/provider.hpp"
#include "sidecar/run/service_wait.hpp"
#include "sidecar/run/spawn.hpp"
#include "sidecar/state/state.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vornelda::sidecar {
namespace {

std::mutex restart_mutex;
// Counts finished restarts; read before queueing so a caller can tell that one finished while
// it waited. Written only under restart_mutex.
std::atomic<std::uint64_t> finished_restarts{0};
bool last_restart_succeeded = false;

} // namespace

std::expected<void, std::string> restart_sidecar(ws::AppHandle& app) {
    const std::uint64_t seen = finished_restarts.load();
    std::lock_guard lock(restart_mutex);
    // The sidecar learns its provider only at its start, so a fresh sidecar started before a
    // provider switch stored the new one is no substitute for this caller's own restart.
    if (finished_restarts.load() != seen && last_restart_succeeded &&
        provider_of_recorded_sidecar() == current_ocr_provider(app))
        return {};

    kill_recorded_sidecar();
    SERVICE_READY.store(false);
    OCR_READY.store(false);
    set_message("Restarting local OCR engine");
    spawn_sidecar(app);
    const bool answered = wait_for_service(app);
    last_restart_succeeded = answered && OCR_READY.load();
    finished_restarts.fetch_add(1);
    if (last_restart_succeeded) return {};
    return std::unexpected(current_message());
}

} // namespace vornelda::sidecar
