#pragma once

#include <window_shell/app_handle.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace vornelda::sidecar {

// Proves that `python` (the environment's bin/python) can build a RapidOCR engine from the three
// installed models: runs a short program that constructs the engine and nothing else, with the
// model paths in VORNELDA_RAPID_MODEL_ROOT_DIR / _DET_ / _REC_ / _CLS_MODEL_PATH and
// OC_DISABLE_DOT_ACCESS_WARNING=1 added to the application's environment. Blocks until the
// interpreter exits. Sends no event (the caller sends "verify" 88 before and 100 after).
// Errors: "Failed to verify RapidOCR engine: {e}" (cannot start or wait),
// "RapidOCR engine verification failed using {python}: {tail}" (tail: the last 1200 characters
// of the trimmed standard error, or of standard output when standard error is blank).
std::expected<void, std::string> verify_rapid_engine(ws::AppHandle& app, const std::filesystem::path& python);

} // namespace vornelda::sidecar
