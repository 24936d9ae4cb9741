#include "sidecar/run/start_and_monitor.hpp"

#include "sidecar/run/monitor.hpp"
#include "sidecar/run/restart.hpp"
#include "sidecar/state/layout.hpp"
#include "sidecar/base/log.hpp"
#include "sidecar/base/progress.hpp"
#include "sidecar/state/provider.hpp"
#include "sidecar/provision/paddle.hpp"
#include "sidecar/provision/provisioning_lock.hpp"
#include "sidecar/provision/rapid_models.hpp"
#include "sidecar/provision/rapid_verify.hpp"
#include "sidecar/run/service_wait.hpp"
#include "sidecar/run/spawn.hpp"
#include "sidecar/state/state.hpp"
#include "sidecar/state/status.hpp"
#include "sidecar/provision/venv.hpp"

#include <exception>
#include <memory>

namespace vornelda::sidecar {
namespace {

// An exception from a setup step ends the run like any other failure of that step, so the
// start flag is never left set by a run that is no longer running.
template <class F>
auto guarded(F&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("unexpected failure"));
    }
}

void fail_setup(ws::AppHandle& app, std::string_view phase, std::string_view progress_text,
                const std::string& message_prefix, const std::string& error) {
    emit_setup_failed(app, phase, progress_text, error);
    set_message(message_prefix + error);
    log::error(current_message());
    emit_local_ocr_status(app);
    SETUP_RUNNING.store(false);
}

void run(const ws::AppHandlePtr& app) {
    emit_local_ocr_status(*app);
    // Held until the sidecar is spawned: a provider switch or a LaMa install waits meanwhile.
    auto provisioning = hold_provisioning_lock();

    if (auto venv = guarded([&] { return setup_venv(*app); }); !venv) {
        return fail_setup(*app, "venv", "OCR engine setup failed", "OCR engine setup failed: ", venv.error());
    }
    log::info("OCR dependency setup complete");

    if (auto models = guarded([&] { return ensure_rapid_models(*app); }); !models) {
        return fail_setup(*app, "models", "OCR model setup failed", "OCR model setup failed: ", models.error());
    }
    log::info("OCR model setup complete");

    const auto python = venv_python_path(*app);
    emit_setup(*app, "verify", "Verifying RapidOCR engine...", 88);
    if (auto verified = guarded([&] { return verify_rapid_engine(*app, python); }); !verified) {
        return fail_setup(*app, "verify", "RapidOCR verification failed", "RapidOCR verification failed: ",
                          verified.error());
    }
    emit_setup_ready(*app, "verify", "RapidOCR engine is ready");

    if (current_ocr_provider(*app) == PROVIDER_PADDLE) {
        if (auto paddle = guarded([&] { return ensure_paddle_ready(*app, python); }); !paddle) {
            return fail_setup(*app, "paddle", "PaddleOCR setup failed", "PaddleOCR setup failed: ", paddle.error());
        }
    }

    LAMA_READY.store(lama_ready(*app, python));
    provisioning.unlock();

    spawn_sidecar(*app);
    // From here on the engine is set up: a Retry restarts the sidecar instead of provisioning.
    SETUP_COMPLETE.store(true);
    emit_local_ocr_status(*app);

    if (!wait_for_service(*app)) log::warn("Local OCR sidecar did not become healthy during startup");

    start_monitor(app);
}

} // namespace

void start_and_monitor(ws::AppHandlePtr app) {
    if (!app || SETUP_RUNNING.exchange(true)) return;
    try {
        run(app);
    } catch (const std::exception& e) {
        fail_setup(*app, "venv", "OCR engine setup failed", "OCR engine setup failed: ", e.what());
    } catch (...) {
        fail_setup(*app, "venv", "OCR engine setup failed", "OCR engine setup failed: ", "unexpected failure");
    }
}

std::expected<void, std::string> retry_ocr_setup(ws::AppHandlePtr app) {
    if (!SETUP_RUNNING.load()) {
        app->spawn([app] { start_and_monitor(app); });
    } else if (SETUP_COMPLETE.load() && !engine_busy() && !(SERVICE_READY.load() && OCR_READY.load())) {
        // Set up, but the sidecar is down: bring it back. Its wait reports the outcome.
        app->spawn([app] {
            if (auto restarted = restart_sidecar(*app); !restarted)
                log::warn("Local OCR sidecar restart on retry failed: " + restarted.error());
        });
    }
    return {};
}

} // namespace vornelda::sidecar
