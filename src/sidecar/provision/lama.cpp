/*
 * Installs the precise erasure engine. install_lama lets only one call at a time run run_install,
 * and callers that arrive meanwhile wait on a shared future of its outcome. run_install returns
 * early when the model and PyTorch are already usable. Otherwise install takes the provisioning
 * lock, pip-installs PyTorch when it does not import, downloads the model, verifies it, writes
 * manifests/lama.json and sets LAMA_READY. Progress and failures go out as setup records of phase
 * "lama".
 */
#include "sidecar/provision/lama.hpp"

#include "sidecar/state/environment_checks.hpp"
#include "settings/settings.hpp"
#include "sidecar/base/progress.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/base/whole_file.hpp"
#include "sidecar/net/download.hpp"
#include "sidecar/process/child_process.hpp"
#include "sidecar/provision/pip_install.hpp"
#include "sidecar/provision/provisioning_lock.hpp"
#include "sidecar/state/layout.hpp"
#include "sidecar/state/state.hpp"
#include "sidecar/state/status.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <future>
#include <mutex>
#include <optional>

namespace vornelda::sidecar {
namespace {

using Outcome = std::expected<void, std::string>;

constexpr std::string_view PHASE = "lama";

bool torch_imports(const std::filesystem::path& python) {
    return command_succeeds(python, {"-c", std::string(TORCH_IMPORT_CHECK_PROGRAM)});
}

// Sends the failed record with its own detail text and returns the error text; the two-argument
// overload uses the error as the detail too.
Outcome fail(ws::AppHandle& app, std::string_view progress_text, const std::string& error,
             std::string_view detail) {
    emit_setup_failed(app, PHASE, progress_text, detail);
    return std::unexpected(error);
}

Outcome fail(ws::AppHandle& app, std::string_view progress_text, const std::string& error) {
    return fail(app, progress_text, error, error);
}

std::string lama_manifest(ws::AppHandle& app) {
    nlohmann::ordered_json manifest;
    manifest["model"] = path_text(lama_model_path(app));
    manifest["bytes"] = LAMA_MODEL_SIZE;
    return manifest.dump() + "\n";
}

// Everything after the checks that need no lock, with the provisioning lock held.
Outcome install(ws::AppHandle& app, const std::filesystem::path& python) {
    auto provisioning = hold_provisioning_lock();

    emit_setup(app, PHASE, "Installing precise erasure engine...", 5);
    const auto args = pip_install_arguments(app, "requirements-lama.txt", {"torch>=2.0.0"});
    emit_setup(app, PHASE, "Installing PyTorch (this may take a few minutes)...", 15);
    if (!torch_imports(python)) {
        if (auto installed = run_command_with_progress(app, PHASE, python, args, PIP_ENVIRONMENT, 15, 45,
                                                       "Installing PyTorch...");
            !installed)
            return fail(app, "Failed to install PyTorch", installed.error());
    }
    // Checked again after pip, since a pip run that exits successfully is not taken as proof that
    // torch loads.
    if (!torch_imports(python))
        return fail(app, "Failed to verify PyTorch", "PyTorch verification failed after install");

    if (auto fetched = download_file_with_progress(app, settings::lama_model_download(), lama_model_path(app), PHASE,
                                                   "Downloading LaMa model (196 MB)...", 46, 90);
        !fetched)
        return fail(app, "Failed to download LaMa model", fetched.error());
    if (!lama_ready(app, python))
        return fail(app, "Failed to verify precise erasure engine", "Precise erasure engine verification failed");

    const auto folder = manifests_dir(app);
    // The two manifest errors return without a failed record, unlike every step above.
    if (auto made = create_folder_all(folder); !made)
        return std::unexpected("Failed to create LaMa manifest directory: " + made.error());
    if (auto written = write_whole_file(folder / "lama.json", lama_manifest(app)); !written)
        return std::unexpected("Failed to write LaMa manifest: " + written.error());

    emit_setup_ready(app, PHASE, "Precise erasure engine is ready");
    LAMA_READY.store(true);
    // The provisioning lock is released before the status event, so emit_local_ocr_status runs
    // outside it.
    provisioning.unlock();
    emit_local_ocr_status(app);
    return {};
}

Outcome run_install(ws::AppHandle& app) {
    const auto python = venv_python_path(app);
    // This path needs no lock and no ready venv; it only sets the flag.
    if (lama_ready(app, python)) {
        LAMA_READY.store(true);
        return {};
    }
    if (!is_venv_ready(venv_dir(app)))
        return std::unexpected(std::string("OCR engine is not set up yet. Please wait for initial setup to complete."));
    return install(app, python);
}

// The install that is running now, for callers that arrive while it runs.
std::mutex running_mutex;
// Holds a value only while a run is in progress. Joined callers copy the future, so resetting this
// does not disturb their wait.
std::optional<std::shared_future<Outcome>> running;

} // namespace

std::expected<void, std::string> install_lama(ws::AppHandle& app) {
    const ProvisioningStep step;  // what the status remembered of the environment may change now
    if (LAMA_READY.load()) return {};

    std::promise<Outcome> promise;
    std::optional<std::shared_future<Outcome>> joined;
    {
        std::lock_guard lock(running_mutex);
        // The first caller publishes its promise's future; later callers copy it and block in
        // get() until that run sets its value.
        if (running) joined = *running;
        else running = promise.get_future().share();
    }
    if (joined) return joined->get();

    Outcome outcome;
    // Every exception becomes an error outcome, so the promise is set in all cases and joined
    // callers are never left blocked.
    try {
        outcome = run_install(app);
    } catch (const std::exception& e) {
        outcome = std::unexpected(std::string(e.what()));
    } catch (...) {
        outcome = std::unexpected(std::string("install_lama failed"));
    }
    {
        std::lock_guard lock(running_mutex);
        // Cleared before the value is set, so a call that arrives afterwards starts a new run (or
        // returns at the LAMA_READY check) rather than reusing a finished outcome.
        running.reset();
    }
    promise.set_value(outcome);
    return outcome;
}

} // namespace vornelda::sidecar
