/*
 * Builds the OCR virtual environment from the managed runtime and installs the OCR packages into
 * it, sending setup-progress records of phase "venv" along the way. setup_venv drives every step.
 * It ensures the managed runtime and returns early when is_venv_ready already holds. It removes an
 * existing environment only when environment_is_incompatible says so, creates one with create_venv
 * when absent and checks its interpreter. It runs install_packages only when RapidOCR does not
 * import, and ends with mark_complete writing the marker files and ocr-deps.json. VENV_READY is
 * stored true only on the two successful returns.
 */
#include "sidecar/provision/venv.hpp"

#include "sidecar/state/environment_checks.hpp"
#include "sidecar/process/child_process.hpp"
#include "sidecar/state/layout.hpp"
#include "sidecar/base/log.hpp"
#include "sidecar/base/progress.hpp"
#include "sidecar/provision/pip_install.hpp"
#include "sidecar/provision/python_runtime.hpp"
#include "sidecar/state/state.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/base/whole_file.hpp"

#include <nlohmann/json.hpp>

#include <system_error>
#include <vector>

namespace vornelda::sidecar {
namespace {

// Phase name of every setup-progress record sent from this file; PIP_MESSAGE is the message handed
// to the pip progress run.
constexpr std::string_view PHASE = "venv";
constexpr std::string_view PIP_MESSAGE = "Installing RapidOCR dependencies...";

// True only when the interpreter is missing, or ran the version check and answered "no".
// An interpreter that could not be started at all (out of processes, memory, a file system
// hiccup) says nothing about the environment, and removing it would throw away gigabytes of
// installed packages over a transient failure.
bool environment_is_incompatible(const std::filesystem::path& python) {
    if (!path_exists(python)) return true;
    SpawnOptions check;
    check.program = python;
    check.args = {"-c", std::string(VERSION_CHECK_PROGRAM)};
    check.stdin_mode = StdioMode::Null;
    auto ran = run_and_capture(check);
    if (!ran) return false;
    // A run that ends without an exit code also counts as compatible, so only an explicit nonzero
    // code leads to removal.
    return ran->status.code.has_value() && *ran->status.code != 0;
}

std::expected<void, std::string> create_venv(const std::filesystem::path& managed_python,
                                             const std::filesystem::path& venv) {
    SpawnOptions options;
    options.program = managed_python;
    options.args = {"-m", "venv", venv.string()};
    auto started = spawn_child(options);
    if (!started) return std::unexpected("Failed to create venv: " + started.error());
    // Nothing is captured from the child here, so a failed creation reports only the fixed message
    // below.
    auto status = started->process.wait();
    if (!status) return std::unexpected("Failed to create venv: " + status.error());
    if (!status->success()) return std::unexpected(std::string("managed Python 3.12 venv creation failed"));
    return {};
}

// pip installs requirements-base.txt of the sidecar folder, or else this pinned list.
std::vector<std::string> pip_arguments(ws::AppHandle& app) {
    return pip_install_arguments(app, "requirements-base.txt",
                                 {"rapidocr==3.8.1", "onnxruntime==1.25.1", "Pillow>=12.0.0", "numpy>=2.3.0",
                                  "opencv-python>=4.10.0"});
}

std::expected<void, std::string> install_packages(ws::AppHandle& app, const std::filesystem::path& python) {
    emit_setup(app, PHASE, "Installing OCR dependencies (this may take a few minutes)...", 22);
    set_message("Installing OCR dependencies...");
    // pip's progress is mapped onto 23 to 52 of the bar, and its errors pass through unchanged.
    if (auto installed = run_command_with_progress(app, PHASE, python, pip_arguments(app),
                                                   PIP_ENVIRONMENT, 23, 52, PIP_MESSAGE);
        !installed)
        return std::unexpected(installed.error());
    // A successful pip run is not enough: the packages must also import with this interpreter.
    if (!rapid_import_ok(python))
        return std::unexpected(std::string("OCR dependency verification failed after pip install"));
    return {};
}

std::string dependency_manifest(const std::filesystem::path& python) {
    // ordered_json keeps keys in insertion order, so the file reads python, requirements, version,
    // followed by a line feed.
    nlohmann::ordered_json manifest;
    manifest["python"] = path_text(python);
    manifest["requirements"] = "base";
    manifest["version"] = DEPENDENCY_TAG;
    return manifest.dump() + "\n";
}

std::expected<void, std::string> mark_complete(ws::AppHandle& app, const std::filesystem::path& venv,
                                               const std::filesystem::path& python) {
    // Written in this order and stopped at the first failure; markers already written stay in
    // place when a later write fails.
    if (auto written = write_whole_file(venv / ".ocr-deps-complete", "1"); !written)
        return std::unexpected("Failed to write OCR dependency marker: " + written.error());
    if (auto written = write_whole_file(venv / ".setup-complete", "1"); !written)
        return std::unexpected("Failed to write setup marker: " + written.error());
    const auto folder = manifests_dir(app);
    if (auto made = create_folder_all(folder); !made)
        return std::unexpected("Failed to create OCR manifest directory: " + made.error());
    if (auto written = write_whole_file(folder / "ocr-deps.json", dependency_manifest(python)); !written)
        return std::unexpected("Failed to write OCR dependency manifest: " + written.error());
    return {};
}

} // namespace

std::expected<std::filesystem::path, std::string> setup_venv(ws::AppHandle& app) {
    const ProvisioningStep step;  // what the status remembered of the environment may change now
    auto managed_python = ensure_managed_python(app);
    if (!managed_python) return std::unexpected(managed_python.error());

    const auto venv = venv_dir(app);
    // Fast path for every later start: no progress event and no status message, only VENV_READY.
    if (is_venv_ready(venv)) {
        VENV_READY.store(true);
        return venv;
    }

    emit_setup(app, PHASE, "Setting up OCR engine...", 18);
    set_message("Setting up OCR engine (first launch)");

    const auto python = venv / "bin" / "python";
    // Only an existing folder is checked, and an absent one falls through to creation. The
    // error_code overload of remove_all reports failure through ec instead of throwing.
    if (path_exists(venv) && environment_is_incompatible(python)) {
        emit_setup(app, PHASE, "Replacing incompatible OCR environment...", 19);
        std::error_code ec;
        std::filesystem::remove_all(venv, ec);
        if (ec)
            return std::unexpected("Failed to remove incompatible OCR environment " + path_text(venv) + ": " +
                                   ec.message());
    }

    if (log::enabled(log::Level::Info))
        log::info("Creating venv at " + debug_quoted(path_text(venv)) + " using " +
                  debug_quoted(path_text(*managed_python)));

    // Reached both on a first launch and for a folder that was just removed above.
    if (!path_exists(venv)) {
        emit_setup(app, PHASE, "Creating OCR Python environment...", 20);
        if (auto created = create_venv(*managed_python, venv); !created) return std::unexpected(created.error());
    }

    if (!path_exists(python)) return std::unexpected("Venv python not found at " + path_text(python));
    // Checked on a reused environment too, so one built by another interpreter ends in this error
    // rather than being used.
    if (!python_version_ok(python))
        return std::unexpected("OCR venv is not using managed Python 3.12: " + path_text(python));

    if (rapid_import_ok(python)) {
        // The verify message at 50 is sent only when the base marker is not ready yet; either way,
        // the markers and the manifest are rewritten below.
        if (!base_marker_ready(app)) emit_setup(app, PHASE, "Verifying OCR dependencies...", 50);
    } else if (auto installed = install_packages(app, python); !installed) {
        return std::unexpected(installed.error());
    }

    emit_setup(app, PHASE, "OCR dependencies installed successfully", 54);
    if (auto marked = mark_complete(app, venv, python); !marked) return std::unexpected(marked.error());

    emit_setup(app, PHASE, "OCR dependencies are ready", 55);
    // Set only after the markers are written, so a marker failure leaves VENV_READY as it was.
    VENV_READY.store(true);
    return venv;
}

} // namespace vornelda::sidecar
