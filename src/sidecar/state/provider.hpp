#pragma once

#include <window_shell/app_handle.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// The chosen OCR provider, stored as one line in manifests/ocr-provider.txt of the data folder.
namespace vornelda::sidecar {

inline constexpr std::string_view PROVIDER_RAPID = "rapid";
inline constexpr std::string_view PROVIDER_PADDLE = "paddle";

// data folder/manifests/ocr-provider.txt
std::filesystem::path ocr_provider_path(const ws::AppHandle& app);

// Trims, lower-cases and maps an accepted name to "rapid" or "paddle":
// rapid, rapidocr, onnx, onnxruntime, compact -> "rapid"; paddle, paddleocr, server -> "paddle".
// Anything else: "Unsupported OCR provider: {trimmed lower-cased value}".
std::expected<std::string, std::string> normalize_ocr_provider(std::string_view value);

// The stored provider; "rapid" when the file is missing, unreadable, not UTF-8 or unsupported.
std::string current_ocr_provider(const ws::AppHandle& app);

// "server" for "paddle", else "mobile".
std::string_view ocr_model_type_for(std::string_view provider);

// Stores `provider` (already normalised) followed by a line feed, creating the manifests folder.
// Errors: "Failed to create OCR provider manifest directory: {e}",
// "Failed to write OCR provider manifest: {e}".
std::expected<void, std::string> write_ocr_provider(const ws::AppHandle& app, std::string_view provider);

} // namespace vornelda::sidecar
