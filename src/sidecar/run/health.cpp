/*
 * Checks whether the sidecar answering on the loopback port is the one this process started, and
 * records its answers in the shared engine state. health_check sends a fresh challenge without the
 * token and accepts the answer only when its proof matches the token's proof for that challenge.
 * parse_health_answer turns the body into labels and flags. A generation counter under one mutex
 * ties each answer or miss to the sidecar it was asked about. retire_sidecar_answers bumps the
 * counter, and record_health_answer and record_health_miss write the ready flags only while it is
 * unchanged.
 */
#include "sidecar/run/health.hpp"

#include "sidecar/net/loopback_http.hpp"
#include "sidecar/run/sidecar_token.hpp"
#include "sidecar/run/spawn.hpp"
#include "sidecar/state/state.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

namespace vornelda::sidecar {
namespace {

constexpr std::chrono::milliseconds kHealthTimeout{5000};

// Guards the generation and every write of the ready flags that depends on it.
std::mutex generation_mutex;
// Starts at 0 and only grows, by one per retire_sidecar_answers call.
std::uint64_t current_generation = 0;

std::optional<std::string> string_member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

} // namespace

std::string health_url() { return "http://127.0.0.1:" + std::to_string(SERVICE_PORT.load()) + "/health"; }

std::optional<SidecarHealth> parse_health_answer(std::string_view body) {
    // Parsed without exceptions: malformed JSON yields a discarded value instead of throwing.
    nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded()) return std::nullopt;

    SidecarHealth health;
    if (value.is_object()) {
        auto ocr = value.find("ocr");
        // Only a JSON true counts; "true", 1 or a missing key leave ocr false.
        health.ocr = ocr != value.end() && ocr->is_boolean() && ocr->get<bool>();
    }
    health.message = string_member(value, "message").value_or("");
    health.proof = string_member(value, "proof").value_or("");
    std::string model = string_member(value, "model").value_or("PP-OCRv5");
    std::string model_type = string_member(value, "modelType").value_or("");
    std::string provider = string_member(value, "provider").value_or("");
    std::string runtime = string_member(value, "runtime").value_or("Local OCR");
    // Example: model absent, modelType "mobile", provider "CPU" and runtime absent give "PP-OCRv5
    // mobile" and "CPU via Local OCR".
    health.model_label = model_type.empty() ? model : model + " " + model_type;
    health.runtime_label = provider.empty() ? runtime : provider + " via " + runtime;
    return health;
}

std::uint64_t sidecar_generation() {
    std::lock_guard lock(generation_mutex);
    return current_generation;
}

void retire_sidecar_answers(std::string_view message) {
    std::lock_guard lock(generation_mutex);
    ++current_generation;
    SERVICE_READY.store(false);
    OCR_READY.store(false);
    set_message(message);
}

std::optional<SidecarHealth> health_check() {
    try {
        // Read before the request, so the answer is tagged with the generation it was asked in,
        // and record_health_answer drops it if a retire happened meanwhile.
        const std::uint64_t generation = sidecar_generation();
        if (recorded_sidecar_state() != RecordedSidecar::Running) return std::nullopt;
        const std::string token = current_sidecar_token();
        const std::string challenge = fresh_health_challenge();
        // Asked without the token: only the sidecar that was handed it can answer the challenge.
        auto response = loopback_exchange({health_url() + "?challenge=" + challenge, std::nullopt, kHealthTimeout, {}});
        if (!response || response->status < 200 || response->status > 299) return std::nullopt;
        auto health = parse_health_answer(response->body);
        if (!health || !proof_matches(health->proof, token_proof(token, challenge))) return std::nullopt;
        health->generation = generation;
        return health;
    } catch (...) {
        return std::nullopt;
    }
}

bool record_health_answer(const SidecarHealth& health) {
    std::lock_guard lock(generation_mutex);
    // The comparison and the stores share the lock, so a retire cannot slip in between them.
    if (health.generation != current_generation) return false;
    SERVICE_READY.store(true);
    OCR_READY.store(health.ocr);
    set_engine_labels(health.model_label, health.runtime_label);
    set_message(health.message.empty() ? std::string("Local OCR engine is ready") : health.message);
    return true;
}

bool record_health_miss(std::uint64_t generation, std::string_view message) {
    std::lock_guard lock(generation_mutex);
    if (generation != current_generation) return false;
    SERVICE_READY.store(false);
    OCR_READY.store(false);
    set_message(message);
    return true;
}

} // namespace vornelda::sidecar
