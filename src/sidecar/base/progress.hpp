#pragma once

#include <window_shell/app_handle.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornelda::sidecar {

inline constexpr std::string_view SETUP_PROGRESS_EVENT = "setup-progress";

// One provisioning step as the web UI sees it; JSON keys in declaration order, all seven always
// written (absent optionals as null), compact.
struct SetupProgress {
    std::string phase;   // "runtime", "venv", "models", "verify", "paddle", "lama"
    std::string message;
    std::uint8_t percent = 0; // sent unchanged, never clamped
    std::string state;   // "running", "downloading", "ready", "failed"
    std::optional<std::uint64_t> bytes_downloaded;
    std::optional<std::uint64_t> bytes_total;
    std::optional<std::string> detail;

    nlohmann::ordered_json to_json() const;
};

// Sends exactly the given record as "setup-progress" and logs (Info)
// "[setup] {phase}: {message} ({percent}%, {state})". Never fails towards the caller.
void emit_setup_event(ws::AppHandle& app, std::string_view phase, std::string_view message, std::uint8_t percent,
                      std::string_view state, std::optional<std::uint64_t> bytes_downloaded,
                      std::optional<std::uint64_t> bytes_total, std::optional<std::string_view> detail);

// state "running", no byte counts, no detail.
void emit_setup(ws::AppHandle& app, std::string_view phase, std::string_view message, std::uint8_t percent);

// percent 100, state "ready", no byte counts, no detail.
void emit_setup_ready(ws::AppHandle& app, std::string_view phase, std::string_view message);

// percent 0, state "failed", no byte counts, detail = `detail` (also when empty).
void emit_setup_failed(ws::AppHandle& app, std::string_view phase, std::string_view message, std::string_view detail);

} // namespace vornelda::sidecar
