#pragma once

#include <window_shell/app_handle.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vornelda::sidecar {

inline constexpr std::string_view LOCAL_OCR_STATUS_EVENT = "local-ocr-status";

// The engine status shown by the web UI; JSON keys in declaration order.
struct LocalOcrStatus {
    bool ready = false;
    bool ocr_ready = false;
    std::string url;
    std::string message;
    std::string model;
    std::string runtime;
    std::string ocr_provider;
    std::string ocr_model_type;
    bool rapid_ready = false;
    bool paddle_ready = false;
    bool venv_ready = false;
    bool lama_ready = false;
    bool busy = false; // a setup run or a restart is under way (the web UI offers Retry otherwise)

    nlohmann::ordered_json to_json() const;
};

// Builds the record afresh from the engine state and the data folder. Blocks while it runs up to
// two Python import checks (only when the corresponding model files are complete).
LocalOcrStatus local_ocr_status_for(ws::AppHandle& app);

// The `local_ocr_status` command: the record as JSON. Answered synchronously by the dispatcher.
nlohmann::ordered_json local_ocr_status(ws::AppHandle& app);

// Sends a fresh record as the "local-ocr-status" event; a failure to emit is ignored.
void emit_local_ocr_status(ws::AppHandle& app);

} // namespace vornelda::sidecar
