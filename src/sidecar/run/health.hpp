#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornelda::sidecar {

// One successful answer of the sidecar's /health endpoint.
struct SidecarHealth {
    bool ocr = false;           // the sidecar reports its OCR engine ready
    std::string message;        // may be empty
    std::string model_label;    // "{model} {modelType}", or the model alone
    std::string runtime_label;  // "{provider} via {runtime}", or the runtime alone
};

// "http://127.0.0.1:{SERVICE_PORT}/health", the port read at the call.
std::string health_url();

// Reads a /health body. Keys of another JSON type count as absent; a value that is not an
// object makes every key absent. Nothing when the body is not one JSON value.
std::optional<SidecarHealth> parse_health_answer(std::string_view body);

// Asks /health once: new connection, no proxy, 5 s limit, the sidecar's token. Nothing on any
// failure (transport, time limit, status outside 2xx, unreadable or non-JSON body).
std::optional<SidecarHealth> health_check();

// Records an answer in the engine state: SERVICE_READY true, OCR_READY from the answer, its
// labels, and its message ("Local OCR engine is ready" when empty).
void record_health_answer(const SidecarHealth& health);

} // namespace vornelda::sidecar
