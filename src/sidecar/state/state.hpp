#pragma once

#include "sidecar/process/child_process.hpp"
#include "sidecar/base/locked.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The engine's process-wide state. The flags and the port are plain atomics (single loads and
// stores; only SETUP_RUNNING is taken with an exchange). The four lock-protected values each have
// their own lock; never hold two of them at once, and never hold one across a wait, a network
// call or a child process.
namespace vornelda::sidecar {

inline constexpr std::uint16_t DEFAULT_SERVICE_PORT = 18930;

inline constexpr std::string_view INITIAL_SERVICE_MESSAGE = "Starting local OCR engine";
inline constexpr std::string_view RAPID_MODEL_LABEL = "PP-OCRv5 mobile";
inline constexpr std::string_view RAPID_RUNTIME_LABEL = "RapidOCR via ONNXRuntime";
inline constexpr std::string_view PADDLE_MODEL_LABEL = "PP-OCRv5 server";
inline constexpr std::string_view PADDLE_RUNTIME_LABEL = "PaddleOCR via PaddlePaddle";

// What a failed lock yields on reading.
inline constexpr std::string_view FALLBACK_SERVICE_MESSAGE = "Local OCR status unavailable";
inline constexpr std::string_view FALLBACK_MODEL_LABEL = "PP-OCRv5 mobile";
inline constexpr std::string_view FALLBACK_RUNTIME_LABEL = "Local OCR";

extern std::atomic<std::uint16_t> SERVICE_PORT; // port of the sidecar on 127.0.0.1
extern std::atomic<bool> SERVICE_READY;         // the sidecar answered its last health check
extern std::atomic<bool> OCR_READY;             // that answer reported the OCR engine ready
extern std::atomic<bool> VENV_READY;            // the OCR environment is ready
extern std::atomic<bool> LAMA_READY;            // LaMa model and PyTorch are present
extern std::atomic<bool> SETUP_RUNNING;         // a start-and-monitor run is active
extern std::atomic<bool> SETUP_COMPLETE;        // a run has started the sidecar: retries restart it
extern std::atomic<int> RESTARTS_RUNNING;       // sidecar restarts under way or queued

extern Locked<std::string> SERVICE_MESSAGE;
extern Locked<std::string> MODEL_LABEL;
extern Locked<std::string> RUNTIME_LABEL;
// The recorded sidecar process, if one was started. Its output pipes belong to the reader threads;
// the handle serves only to test for and kill the process. Typical use by a restart:
//   SIDECAR_CHILD.with([](auto& slot) { if (slot) slot->kill_and_reap(); slot.reset(); });
// `with` returns false (and runs nothing) when the lock is marked failed.
extern Locked<std::optional<ChildProcess>> SIDECAR_CHILD;

// True while a setup run provisions or starts the engine, or a restart runs: the engine is on its
// way somewhere, so the user has nothing to retry.
bool engine_busy();

// Replaces the status message; dropped when its lock is failed.
void set_message(std::string_view message);
// A copy of the status message; "Local OCR status unavailable" when its lock is failed.
std::string current_message();

// Replaces MODEL_LABEL, then RUNTIME_LABEL, each under its own lock; a failed lock leaves that
// label unchanged and the other is still written.
void set_engine_labels(std::string_view model_label, std::string_view runtime_label);
// Copies of the labels, with their fallbacks when a lock is failed.
std::string current_model_label();
std::string current_runtime_label();

// Test support only: puts every static back to its initial value and clears failed locks. A
// recorded sidecar is killed and reaped first.
void reset_engine_state_for_tests();

} // namespace vornelda::sidecar
