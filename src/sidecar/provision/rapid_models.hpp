#pragma once

#include <window_shell/app_handle.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// The three PP-OCRv5 mobile ONNX models of RapidOCR in D/models/ocr/rapid-ppocrv5-mobile, taken
// from the copies shipped in the sidecar folder when all three are complete, else downloaded.
namespace vornelda::sidecar {

// Makes sure the three models are installed with their exact sizes. Blocks the calling thread.
// - Already complete: one record ("models", "PP-OCRv5 ONNX models are ready", 100, "ready").
// - Else ("models", "Preparing PP-OCRv5 ONNX models...", 55), then the shipped copies (56, 63, 72)
//   or the three downloads in the order det (55-62), rec (63-72), cls (73-75), then
//   manifests/rapid-ocr-models.json and the "ready" record at 100.
// Errors: a copy's or a download's text unchanged, "PP-OCRv5 ONNX model files are incomplete
// after download", the manifest's errors.
std::expected<void, std::string> ensure_rapid_models(ws::AppHandle& app);

// Installs the shipped copies when all three are complete (nothing is copied otherwise). True
// when they were complete and the installed set is complete afterwards.
std::expected<bool, std::string> copy_bundled_rapid_models(ws::AppHandle& app);

// Copies one shipped model to its installed path unless that is complete already. Errors:
// "Bundled ONNX model is missing or incomplete: {S}", "Failed to create {folder}: {e}",
// "Failed to replace partial {D}: {e}", "Failed to install bundled ONNX model {S} to {D}: {e}",
// "Bundled ONNX model copy is incomplete: {D}".
std::expected<void, std::string> copy_bundled_rapid_model(ws::AppHandle& app, std::string_view file_name,
                                                          std::uint64_t expected_size);

// {sidecar folder}/models/rapid-ppocrv5-mobile/{file_name}.
std::filesystem::path bundled_rapid_model_path(ws::AppHandle& app, std::string_view file_name);

// Writes manifests/rapid-ocr-models.json: {"det":…,"rec":…,"cls":…} (installed paths) and a line
// feed. Errors: "Failed to create model manifest directory: {e}", "Failed to write RapidOCR model
// manifest: {e}".
std::expected<void, std::string> write_rapid_model_manifest(ws::AppHandle& app);

} // namespace vornelda::sidecar
