/*
 * Installs the managed Python runtime. ensure_managed_python returns the interpreter path at once
 * when it already passes the 3.12 check. Otherwise it wipes the runtime folder, downloads the gzip
 * archive into downloads, unpacks its "python" folder into place, checks the interpreter again and
 * records it in manifests/runtime.json. Progress goes out as setup records of phase "runtime".
 */
#include "sidecar/provision/python_runtime.hpp"

#include "sidecar/state/environment_checks.hpp"
#include "settings/settings.hpp"
#include "sidecar/net/download.hpp"
#include "sidecar/process/extract.hpp"
#include "sidecar/state/layout.hpp"
#include "sidecar/base/progress.hpp"
#include "sidecar/state/state.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/base/whole_file.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

namespace vornelda::sidecar {
namespace {

constexpr std::string_view PHASE = "runtime";
constexpr std::string_view ARCHIVE_TOP_FOLDER = "python";

std::string runtime_manifest(const std::filesystem::path& python) {
    nlohmann::ordered_json manifest;
    manifest["python"] = path_text(python);
    manifest["version"] = PYTHON_RUNTIME_VERSION;
    return manifest.dump() + "\n";
}

std::expected<void, std::string> write_runtime_manifest(ws::AppHandle& app, const std::filesystem::path& python) {
    const auto folder = manifests_dir(app);
    if (auto made = create_folder_all(folder); !made)
        return std::unexpected("Failed to create runtime manifest directory: " + made.error());
    if (auto written = write_whole_file(folder / "runtime.json", runtime_manifest(python)); !written)
        return std::unexpected("Failed to write runtime manifest: " + written.error());
    return {};
}

} // namespace

std::expected<std::filesystem::path, std::string> ensure_managed_python(ws::AppHandle& app) {
    const ProvisioningStep step;  // what the status remembered of the environment may change now
    const auto python = managed_python_path(app);
    if (path_exists(python) && python_version_ok(python)) {
        // The venv flag is refreshed from disk here, since the runtime can be usable while the
        // venv is not.
        VENV_READY.store(is_venv_ready(venv_dir(app)));
        return python;
    }

    emit_setup(app, PHASE, "Preparing managed Python 3.12 runtime...", 5);
    set_message("Preparing managed Python 3.12 runtime");

    // Whatever is in the version folder is unusable; a fresh unpack replaces all of it.
    const auto runtime_dir = python_runtime_dir(app);
    std::error_code ignored;
    // Removal errors are ignored: extract_archive replaces the destination anyway, and the
    // interpreter check after it decides the outcome.
    std::filesystem::remove_all(runtime_dir, ignored);

    // The archive stays in downloads after installation, so a broken runtime is rebuilt
    // without fetching it again.
    const auto archive = downloads_dir(app) / PYTHON_RUNTIME_ARCHIVE;
    if (auto fetched = download_file_with_progress(app, settings::python_runtime_download(), archive, PHASE,
                                                   "Downloading managed Python 3.12 runtime...", 5, 15);
        !fetched)
        return std::unexpected(fetched.error());

    emit_setup(app, PHASE, "Installing managed Python runtime...", 16);
    // true selects tar -xzf for the gzip archive.
    if (auto unpacked = extract_archive(archive, ARCHIVE_TOP_FOLDER, runtime_dir, true); !unpacked)
        return std::unexpected(unpacked.error());

    // Checked again so that a runtime that unpacked but does not run as 3.12 is reported rather
    // than returned.
    if (!path_exists(python) || !python_version_ok(python))
        return std::unexpected("Managed Python runtime is invalid after install: " + path_text(python));

    // The manifest is written only after the interpreter has passed the check.
    if (auto written = write_runtime_manifest(app, python); !written) return std::unexpected(written.error());

    emit_setup(app, PHASE, "Managed Python runtime is ready", 18);
    return python;
}

} // namespace vornelda::sidecar
