/*
 * Builds setup progress records for the web UI and sends them. The emit_setup helpers fill in the
 * state and percent, and every one of them goes through emit_setup_event. That function turns the
 * record into compact JSON with SetupProgress::to_json, sends it under SETUP_PROGRESS_EVENT on the
 * app handle, and writes an Info log line. Send errors are swallowed, so callers can emit at any
 * point without handling failure.
 */
#include "sidecar/base/progress.hpp"

#include "sidecar/base/log.hpp"

#include <string>

namespace vornelda::sidecar {

// ordered_json keeps insertion order, so the keys come out exactly in the order they are assigned
// here.
nlohmann::ordered_json SetupProgress::to_json() const {
    nlohmann::ordered_json json;
    json["phase"] = phase;
    json["message"] = message;
    json["percent"] = percent;
    json["state"] = state;
    // An empty optional is written as an explicit null rather than left out, so every record
    // carries all seven keys.
    json["bytes_downloaded"] = bytes_downloaded ? nlohmann::ordered_json(*bytes_downloaded) : nlohmann::ordered_json();
    json["bytes_total"] = bytes_total ? nlohmann::ordered_json(*bytes_total) : nlohmann::ordered_json();
    json["detail"] = detail ? nlohmann::ordered_json(*detail) : nlohmann::ordered_json();
    return json;
}

void emit_setup_event(ws::AppHandle& app, std::string_view phase, std::string_view message, std::uint8_t percent,
                      std::string_view state, std::optional<std::uint64_t> bytes_downloaded,
                      std::optional<std::uint64_t> bytes_total, std::optional<std::string_view> detail) {
    // The views are copied into owned strings. Detail keeps the difference between empty and
    // absent: an empty view becomes an empty string, not null.
    SetupProgress record{std::string(phase),
                         std::string(message),
                         percent,
                         std::string(state),
                         bytes_downloaded,
                         bytes_total,
                         detail ? std::optional<std::string>(std::string(*detail)) : std::nullopt};
    try {
        // Texts from child processes may hold invalid UTF-8; replace rather than fail the event.
        app.emit(SETUP_PROGRESS_EVENT,
                 record.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    } catch (...) {
        // The web view may have gone; a lost progress record is not worth failing a step for.
    }
    // The check avoids building the concatenated line when Info is off. The line is logged even
    // when the send above threw.
    if (log::enabled(log::Level::Info)) {
        log::info("[setup] " + record.phase + ": " + record.message + " (" + std::to_string(record.percent) + "%, " +
                  record.state + ")");
    }
}

void emit_setup(ws::AppHandle& app, std::string_view phase, std::string_view message, std::uint8_t percent) {
    emit_setup_event(app, phase, message, percent, "running", std::nullopt, std::nullopt, std::nullopt);
}

void emit_setup_ready(ws::AppHandle& app, std::string_view phase, std::string_view message) {
    emit_setup_event(app, phase, message, 100, "ready", std::nullopt, std::nullopt, std::nullopt);
}

void emit_setup_failed(ws::AppHandle& app, std::string_view phase, std::string_view message, std::string_view detail) {
    emit_setup_event(app, phase, message, 0, "failed", std::nullopt, std::nullopt, detail);
}

} // namespace vornelda::sidecar
