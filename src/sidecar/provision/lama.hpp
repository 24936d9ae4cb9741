#pragma once

#include <window_shell/app_handle.hpp>

#include <expected>
#include <string>

// "precise" erasure: PyTorch in the OCR environment and the LaMa model D/models/big-lama.pt.
namespace vornelda::sidecar {

// The `install_lama` command. Blocks its thread while pip, the Python checks and the download run.
//
// - LAMA_READY already true, or the model complete and PyTorch importable: sets LAMA_READY and
//   returns, with no event and no file touched.
// - OCR environment not ready: "OCR engine is not set up yet. Please wait for initial setup to
//   complete." with no event.
// - Otherwise, under the provisioning lock, "setup-progress" records of phase "lama": 5, 15, then
//   pip (15, 16..43, 45) only when PyTorch does not import, the download (46-90; checked against
//   its size and SHA-256 before it is moved into place, since the file is a pickle that runs code
//   when loaded), manifests/lama.json {"model":…,"bytes":205669692}, 100 "ready"; then LAMA_READY
//   and a "local-ocr-status" event. Failures send a "failed" record (except for the manifest's
//   two errors) and return the texts "{the runner's error}", "PyTorch verification failed after
//   install", "{the download's error}", "Precise erasure engine verification failed",
//   "Failed to create LaMa manifest directory: {e}", "Failed to write LaMa manifest: {e}".
//
// Calls do not overlap: a call made while another is installing waits for that install and
// returns its outcome instead of starting a second one.
std::expected<void, std::string> install_lama(ws::AppHandle& app);

} // namespace vornelda::sidecar
