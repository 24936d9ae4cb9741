#pragma once

#include <window_shell/app_handle.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// The managed CPython 3.12 runtime in D/python-runtime/3.12.13-20260414, unpacked from the
// runtime archive that is kept in D/downloads.
namespace vornelda::sidecar {

// Version of the runtime build as runtime.json records it.
inline constexpr std::string_view PYTHON_RUNTIME_VERSION = "3.12.13+20260414";
// File name of the kept runtime archive in D/downloads.
inline constexpr std::string_view PYTHON_RUNTIME_ARCHIVE = "python-3.12-runtime.tar.gz";

// Makes sure the runtime's interpreter P (D/python-runtime/3.12.13-20260414/bin/python3.12)
// exists and is Python 3.12, and returns P. Blocks the calling thread.
//
// - P present and 3.12: sets VENV_READY to whether D/ocr-venv is ready and returns P; no event.
// - Otherwise: removes the version folder, downloads the archive (the runtime download setting;
//   an archive already complete in D/downloads is reused without a request), unpacks its top
//   folder "python" into the version folder, checks P again and writes manifests/runtime.json.
//   Sends "setup-progress" records of phase "runtime" (5, the download's 5-15, 16, 18).
// Errors: the download's or the extraction's text unchanged,
// "Managed Python runtime is invalid after install: {P}",
// "Failed to create runtime manifest directory: {e}", "Failed to write runtime manifest: {e}".
std::expected<std::filesystem::path, std::string> ensure_managed_python(ws::AppHandle& app);

} // namespace vornelda::sidecar
