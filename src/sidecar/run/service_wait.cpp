#include "sidecar/run/service_wait.hpp"

#include "sidecar/run/health.hpp"
#include "sidecar/run/pacing.hpp"
#include "sidecar/run/spawn.hpp"
#include "sidecar/state/state.hpp"
#include "sidecar/state/status.hpp"

namespace vornelda::sidecar {
namespace {

constexpr int kAttempts = 60;
constexpr int kShortPauses = 10;
constexpr std::chrono::milliseconds kShortPause{500};
constexpr std::chrono::milliseconds kLongPause{1000};

// Ends a wait that no answer can end any more. A sidecar that was never started keeps the message
// of the start that failed; one that ended says why, in its own last words when it left any.
bool give_up(ws::AppHandle& app, std::uint64_t generation, RecordedSidecar recorded) {
    if (recorded == RecordedSidecar::Exited) {
        record_health_miss(generation, "Local OCR sidecar did not start: " + recorded_sidecar_exit_report());
    } else if (recorded == RecordedSidecar::None) {
        record_health_miss(generation, current_message());
    } else {
        record_health_miss(generation, "Local OCR sidecar did not start");
    }
    emit_local_ocr_status(app);
    return false;
}

} // namespace

bool wait_for_service(ws::AppHandle& app) {
    const std::uint64_t generation = sidecar_generation();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const RecordedSidecar recorded = recorded_sidecar_state();
        if (recorded != RecordedSidecar::Running) return give_up(app, generation, recorded);
        if (auto health = health_check()) {
            // An answer from an older sidecar means a restart has taken over since: it reports.
            if (!record_health_answer(*health)) return false;
            emit_local_ocr_status(app);
            return true;
        }
        pause_for(attempt < kShortPauses ? kShortPause : kLongPause);
    }
    return give_up(app, generation, RecordedSidecar::Running);
}

} // namespace vornelda::sidecar
