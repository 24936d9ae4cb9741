#include "sidecar/run/health.hpp"

#include "sidecar/net/loopback_http.hpp"
#include "sidecar/run/sidecar_token.hpp"
#include "sidecar/state/state.hpp"

#include <nlohmann/json.hpp>

namespace vornelda::sidecar {
namespace {

constexpr std::chrono::milliseconds kHealthTimeout{5000};

std::optional<std::string> string_member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

} // namespace

std::string health_url() { return "http://127.0.0.1:" + std::to_string(SERVICE_PORT.load()) + "/health"; }

std::optional<SidecarHealth> parse_health_answer(std::string_view body) {
    nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded()) return std::nullopt;

    SidecarHealth health;
    if (value.is_object()) {
        auto ocr = value.find("ocr");
        health.ocr = ocr != value.end() && ocr->is_boolean() && ocr->get<bool>();
    }
    health.message = string_member(value, "message").value_or("");
    std::string model = string_member(value, "model").value_or("PP-OCRv5");
    std::string model_type = string_member(value, "modelType").value_or("");
    std::string provider = string_member(value, "provider").value_or("");
    std::string runtime = string_member(value, "runtime").value_or("Local OCR");
    health.model_label = model_type.empty() ? model : model + " " + model_type;
    health.runtime_label = provider.empty() ? runtime : provider + " via " + runtime;
    return health;
}

std::optional<SidecarHealth> health_check() {
    try {
        auto response = loopback_exchange({health_url(), std::nullopt, kHealthTimeout, current_sidecar_token()});
        if (!response || response->status < 200 || response->status > 299) return std::nullopt;
        return parse_health_answer(response->body);
    } catch (...) {
        return std::nullopt;
    }
}

void record_health_answer(const SidecarHealth& health) {
    SERVICE_READY.store(true);
    OCR_READY.store(health.ocr);
    set_engine_labels(health.model_label, health.runtime_label);
    set_message(health.message.empty() ? std::string("Local OCR engine is ready") : health.message);
}

} // namespace vornelda::sidecar
