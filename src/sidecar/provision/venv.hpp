#pragma once

#include <window_shell/app_handle.hpp>

#include <expected>
#include <filesystem>
#include <string>

// The OCR environment D/ocr-venv: a virtual environment of the managed runtime with the base OCR
// packages (RapidOCR, ONNX Runtime, OpenCV, NumPy, Pillow).
namespace vornelda::sidecar {

// Provisions the managed runtime (ensure_managed_python) and then the environment, and returns
// its folder E = D/ocr-venv (callers build E/bin/python themselves). Blocks the calling thread
// for as long as pip runs. Safe to call at every start: a ready environment returns at once with
// no event.
//
// Otherwise it repairs the environment step by step, sending "setup-progress" records of phase
// "venv" (18 to 55): an environment is removed and recreated only when its interpreter is missing
// or ran and failed the version check (one that merely could not be started is kept); pip runs
// only when the packages do not import; the markers .ocr-deps-complete and .setup-complete and
// manifests/ocr-deps.json are always rewritten. Sets VENV_READY on success; a failure leaves it
// as it was. Sets the status messages "Setting up OCR engine (first launch)" and
// "Installing OCR dependencies...".
//
// Errors: those of ensure_managed_python unchanged; "Failed to remove incompatible OCR
// environment {E}: {e}"; "Failed to create venv: {e}"; "managed Python 3.12 venv creation
// failed"; "Venv python not found at {V}"; "OCR venv is not using managed Python 3.12: {V}";
// pip's "Failed to run {V}: {e}", "Failed waiting for {V}: {e}", "{V} failed: {last lines}";
// "OCR dependency verification failed after pip install"; "Failed to write OCR dependency
// marker: {e}"; "Failed to write setup marker: {e}"; "Failed to create OCR manifest directory:
// {e}"; "Failed to write OCR dependency manifest: {e}".
//
// Runs over one data folder must not overlap; the caller keeps them apart.
std::expected<std::filesystem::path, std::string> setup_venv(ws::AppHandle& app);

} // namespace vornelda::sidecar
