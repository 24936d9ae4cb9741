/*
 * Switches the OCR provider. provision_and_store prepares the environment, provisions and verifies
 * the provider, stores it and sets the engine labels, all while holding the provisioning lock.
 * set_ocr_provider then restarts the sidecar after that lock is released and emits a status event.
 * Each step returns the first error unchanged, so nothing after a failed step runs.
 */
#include "sidecar/run/provider_switch.hpp"

#include "sidecar/provision/paddle.hpp"
#include "sidecar/provision/provisioning_lock.hpp"
#include "sidecar/provision/rapid_models.hpp"
#include "sidecar/provision/rapid_verify.hpp"
#include "sidecar/provision/venv.hpp"
#include "sidecar/run/restart.hpp"
#include "sidecar/state/layout.hpp"
#include "sidecar/state/provider.hpp"
#include "sidecar/state/state.hpp"
#include "sidecar/state/status.hpp"

namespace vornelda::sidecar {
namespace {

// Steps 2 to 5, under the provisioning lock.
std::expected<void, std::string> provision_and_store(ws::AppHandle& app, const std::string& provider) {
    // The lock lives until provision_and_store returns, so it is released on every early error
    // return as well.
    auto provisioning = hold_provisioning_lock();

    auto venv = venv_dir(app);
    if (!is_venv_ready(venv)) {
        auto made = setup_venv(app);
        if (!made) return std::unexpected(made.error());
        // The path returned by setup_venv replaces the one from venv_dir, so python is found in
        // the environment that was actually created.
        venv = *made;
    }
    const auto python = venv / "bin" / "python";

    if (provider == PROVIDER_PADDLE) {
        if (auto ready = ensure_paddle_ready(app, python); !ready) return ready;
    } else {
        if (auto models = ensure_rapid_models(app); !models) return models;
        if (auto verified = verify_rapid_engine(app, python); !verified) return verified;
    }

    // The provider is stored only after provisioning and verification succeed, so a failed switch
    // leaves the stored provider and the labels as they were.
    if (auto stored = write_ocr_provider(app, provider); !stored) return stored;
    if (provider == PROVIDER_PADDLE) set_engine_labels(PADDLE_MODEL_LABEL, PADDLE_RUNTIME_LABEL);
    else set_engine_labels(RAPID_MODEL_LABEL, RAPID_RUNTIME_LABEL);
    return {};
}

} // namespace

std::expected<void, std::string> set_ocr_provider(ws::AppHandle& app, std::string_view provider) {
    auto normalised = normalize_ocr_provider(provider);
    if (!normalised) return std::unexpected(normalised.error());
    // A failure here returns before the restart, so the running sidecar keeps its old provider.
    if (auto stored = provision_and_store(app, *normalised); !stored) return stored;
    // Outside the lock: the restart waits for the sidecar's health, and a LaMa install or a
    // start-up run need not wait for that.
    if (auto restarted = restart_sidecar(app); !restarted) return restarted;
    // This is reached only when the restart succeeded.
    emit_local_ocr_status(app);
    return {};
}

} // namespace vornelda::sidecar
