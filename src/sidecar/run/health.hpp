#pragma once

#include <cstdint>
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
    std::string proof;          // the answer's `proof`: the token's HMAC of the check's challenge
    std::uint64_t generation = 0; // the sidecar generation the check asked (see below)
};

// Every restart begins a new sidecar generation. A health answer (or miss) counts only for the
// generation it was asked in, so an answer from before a restart can never mark the engine ready
// while the restart runs.
std::uint64_t sidecar_generation();

// Begins a new generation: clears SERVICE_READY and OCR_READY and sets `message`, all at once with
// respect to the recording below.
void retire_sidecar_answers(std::string_view message);

// "http://127.0.0.1:{SERVICE_PORT}/health", the port read at the call.
std::string health_url();

// Reads a /health body. Keys of another JSON type count as absent; a value that is not an
// object makes every key absent. Nothing when the body is not one JSON value.
std::optional<SidecarHealth> parse_health_answer(std::string_view body);

// Asks /health once: new connection, no proxy, 5 s limit, a fresh challenge and never the token
// (whatever listens on the port receives the request). Nothing on any failure (transport, time
// limit, status outside 2xx, unreadable or non-JSON body), when no running sidecar is recorded,
// and when the answer does not carry the token's proof for the challenge: whatever else listens on
// the port is not the engine.
std::optional<SidecarHealth> health_check();

// Records an answer in the engine state: SERVICE_READY true, OCR_READY from the answer, its
// labels, and its message ("Local OCR engine is ready" when empty). Dropped (false) when the
// answer's generation is no longer the current one.
bool record_health_answer(const SidecarHealth& health);

// Marks the engine not ready with `message`, unless `generation` is no longer the current one.
bool record_health_miss(std::uint64_t generation, std::string_view message);

} // namespace vornelda::sidecar
