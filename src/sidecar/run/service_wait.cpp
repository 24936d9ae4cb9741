#include "sidecar/run/service_wait.hpp"

#include "sidecar/run/health.hpp"
#include "sidecar/run/pacing.hpp"
#include "sidecar/state/state.hpp"
#include "sidecar/state/status.hpp"

namespace vornelda::sidecar {
namespace {

constexpr int kAttempts = 60;
constexpr int kShortPauses = 10;
constexpr std::chrono::milliseconds kShortPause{500};
constexpr std::chrono::milliseconds kLongPause{1000};

} // namespace

bool wait_for_service(ws::AppHandle& app) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (auto health = health_check()) {
            record_health_answer(*health);
            emit_local_ocr_status(app);
            return true;
        }
        pause_for(attempt < kShortPauses ? kShortPause : kLongPause);
    }
    SERVICE_READY.store(false);
    OCR_READY.store(false);
    set_message("Local OCR sidecar did not start");
    emit_local_ocr_status(app);
    return false;
}

} // namespace vornelda::sidecar
