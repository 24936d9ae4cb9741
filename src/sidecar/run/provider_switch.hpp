#pragma once

#include <window_shell/app_handle.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace vornelda::sidecar {

// The `set_ocr_provider` command: switches the OCR engine to `provider` (any name that
// normalize_ocr_provider accepts). Blocks its thread for as long as provisioning and the restart
// take. In order, the first failure ending the call with its text unchanged:
//  1. normalise the name ("Unsupported OCR provider: {value}");
//  2. the OCR environment: used as it is when ready, else setup_venv;
//  3. provision and verify the provider: "paddle" ensure_paddle_ready; "rapid"
//     ensure_rapid_models, then verify_rapid_engine;
//  4. store it in the provider file; 5. set the engine labels of the provider;
//  6. restart_sidecar (the sidecar reads the provider when it starts; its error is the status
//     message it leaves); 7. a "local-ocr-status" event.
// The whole sequence runs also for the provider already in use. Steps 2 to 5 hold the
// provisioning lock, so a switch never provisions alongside start-up setup or a LaMa install.
// The switch sends no "setup-progress" record and sets no status message of its own.
std::expected<void, std::string> set_ocr_provider(ws::AppHandle& app, std::string_view provider);

} // namespace vornelda::sidecar
