/*
 * Builds the engine status record shown by the web UI and serialises it as ordered JSON, either as
 * a command's answer or as an emitted event. The builder reads the atomics one at a time, the
 * three texts through their locking accessors, the stored provider, and the model files and
 * remembered Python import checks in the data folder. Because of this, the record is not one
 * snapshot: a flag may change between two loads.
 */
#include "sidecar/state/status.hpp"

#include "sidecar/state/environment_checks.hpp"
#include "sidecar/state/layout.hpp"
#include "sidecar/state/provider.hpp"
#include "sidecar/state/state.hpp"

#include <string>

namespace vornelda::sidecar {

// ordered_json keeps insertion order, so the keys reach the UI in the order the members are
// declared.
nlohmann::ordered_json LocalOcrStatus::to_json() const {
    nlohmann::ordered_json json;
    json["ready"] = ready;
    json["ocr_ready"] = ocr_ready;
    json["url"] = url;
    json["message"] = message;
    json["model"] = model;
    json["runtime"] = runtime;
    json["ocr_provider"] = ocr_provider;
    json["ocr_model_type"] = ocr_model_type;
    json["rapid_ready"] = rapid_ready;
    json["paddle_ready"] = paddle_ready;
    json["venv_ready"] = venv_ready;
    json["lama_ready"] = lama_ready;
    json["busy"] = busy;
    return json;
}

LocalOcrStatus local_ocr_status_for(ws::AppHandle& app) {
    LocalOcrStatus status;
    // The interpreter path is computed once and shared by both import checks.
    const auto python = venv_python_path(app);
    status.ocr_provider = current_ocr_provider(app);
    status.ready = SERVICE_READY.load();
    status.ocr_ready = OCR_READY.load();
    status.url = "http://127.0.0.1:" + std::to_string(SERVICE_PORT.load());
    status.message = current_message();
    status.model = current_model_label();
    status.runtime = current_runtime_label();
    status.ocr_model_type = std::string(ocr_model_type_for(status.ocr_provider));
    // Because && short-circuits, the blocking Python import check runs only when the rapid model
    // files are ready.
    status.rapid_ready =
        rapid_models_ready(app) && remembered_python_check(app, python, RAPID_IMPORT_CHECK_PROGRAM);
    // Both the detection and the recognition model folders must be ready before the paddle import
    // check is tried.
    status.paddle_ready = paddle_model_ready(app, PADDLE_DET_MODEL_DIR_NAME) &&
                          paddle_model_ready(app, PADDLE_REC_MODEL_DIR_NAME) &&
                          remembered_python_check(app, python, PADDLE_IMPORT_CHECK_PROGRAM);
    status.venv_ready = VENV_READY.load();
    status.lama_ready = LAMA_READY.load();
    status.busy = engine_busy();
    return status;
}

nlohmann::ordered_json local_ocr_status(ws::AppHandle& app) { return local_ocr_status_for(app).to_json(); }

// dump(-1, ' ', false, replace) gives compact one-line JSON, leaves non-ASCII unescaped and
// replaces invalid UTF-8 with U+FFFD instead of throwing.
void emit_local_ocr_status(ws::AppHandle& app) {
    try {
        app.emit(LOCAL_OCR_STATUS_EVENT,
                 local_ocr_status_for(app).to_json().dump(-1, ' ', false,
                                                          nlohmann::ordered_json::error_handler_t::replace));
    } catch (...) {
        // A failed emission is ignored by every sender.
    }
}

} // namespace vornelda::sidecar
