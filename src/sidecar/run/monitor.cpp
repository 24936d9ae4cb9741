#include "sidecar/run/monitor.hpp"

#include "sidecar/base/log.hpp"
#include "sidecar/run/health.hpp"
#include "sidecar/run/pacing.hpp"
#include "sidecar/run/restart.hpp"
#include "sidecar/run/spawn.hpp"
#include "sidecar/state/state.hpp"
#include "sidecar/state/status.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

namespace vornelda::sidecar {
namespace {

constexpr int kMissesBeforeUnreachable = 3;
// The first restart of a row comes at once; after a failed one the next comes after a growing
// pause (in monitor intervals: 5 s, then 15 s), so a sidecar that keeps dying is not restarted in
// a tight loop.
constexpr int kPauseAfterFailedRestart[MONITOR_RESTART_ATTEMPTS - 1] = {1, 3};

// The test epoch in which the one monitor was started; a new epoch (tests only) ends it.
std::atomic<std::uint64_t> monitor_started_in{std::numeric_limits<std::uint64_t>::max()};

class Monitor : public std::enable_shared_from_this<Monitor> {
public:
    Monitor(ws::AppHandlePtr app, std::uint64_t epoch) : app_(std::move(app)), epoch_(epoch) {}

    void schedule(std::chrono::milliseconds delay) noexcept {
        try {
            app_->spawn_after(delay, [self = shared_from_this()] { self->check(); });
        } catch (const std::exception& e) {
            log::error(std::string("Local OCR monitor stopped: ") + e.what());
        }
    }

private:
    bool stopped() const { return monitor_epoch() != epoch_; }

    void check() {
        if (stopped()) return;
        auto next = monitor_interval();
        try {
            next = check_once();
        } catch (...) {
            // One broken check must not end the watch.
        }
        if (!stopped()) schedule(next);
    }

    // One check; answers the pause before the next.
    std::chrono::milliseconds check_once() {
        // A restart under way owns the engine state; its own wait reports.
        if (RESTARTS_RUNNING.load() > 0) return monitor_interval();
        const std::uint64_t generation = sidecar_generation();
        const bool ended = recorded_sidecar_state() != RecordedSidecar::Running;
        auto health = ended ? std::nullopt : health_check();
        if (stopped()) return monitor_interval();
        if (health) {
            if (record_health_answer(*health)) {
                misses_ = 0;
                restarts_ = 0;
            }
            emit_local_ocr_status(*app_);
            return monitor_interval();
        }
        // A sidecar that has ended will not answer again: no need to wait for three misses.
        misses_ = ended ? std::max(misses_ + 1, kMissesBeforeUnreachable) : misses_ + 1;
        const bool unreachable = misses_ >= kMissesBeforeUnreachable && restarts_ < MONITOR_RESTART_ATTEMPTS;
        // Unless someone else (an OCR request, a Retry) has brought a new sidecar meanwhile.
        const bool restart_now = unreachable && sidecar_generation() == generation;
        std::optional<bool> restarted;
        {
            // Counted as under way before it is announced, so the page offers no Retry meanwhile.
            std::optional<RestartUnderWay> under_way;
            if (restart_now) under_way.emplace(*app_);
            if (unreachable) record_health_miss(generation, "Local OCR sidecar is unreachable");
            emit_local_ocr_status(*app_);
            if (restart_now) restarted = restart();
        }
        if (!restarted || *restarted) return monitor_interval();
        if (restarts_ < MONITOR_RESTART_ATTEMPTS) return monitor_interval() * kPauseAfterFailedRestart[restarts_ - 1];
        // Given up: the last restart's own message stays for the user, and the status sent as the
        // restart ended lets the page offer Retry.
        log::error("Local OCR sidecar could not be restarted after " + std::to_string(restarts_) +
                   " attempts: " + current_message());
        return monitor_interval();
    }

    bool restart() {
        ++restarts_;
        log::warn("Local OCR sidecar is unreachable; restarting it (attempt " + std::to_string(restarts_) + " of " +
                  std::to_string(MONITOR_RESTART_ATTEMPTS) + ")");
        if (!restart_sidecar(*app_)) return false;
        misses_ = 0;
        restarts_ = 0;
        return true;
    }

    ws::AppHandlePtr app_;
    std::uint64_t epoch_;
    int misses_ = 0;
    std::size_t restarts_ = 0; // restarts of the current row that failed or are under way
};

} // namespace

bool start_monitor(ws::AppHandlePtr app) {
    const std::uint64_t epoch = monitor_epoch();
    if (monitor_started_in.exchange(epoch) == epoch) return false;
    std::make_shared<Monitor>(std::move(app), epoch)->schedule(monitor_interval());
    return true;
}

} // namespace vornelda::sidecar
