/*
 * Defines the engine's process-wide flags, port and lock-protected texts, and the accessors that
 * read and write those texts through their locks. A read returns a copy made under the lock. If
 * the lock is failed, or the copy throws, the read returns a fixed fallback instead. A write is
 * dropped in the same cases, so callers never see an error. The test reset first kills any
 * recorded sidecar, then clears the locks and stores the flags' starting values.
 */
#include "sidecar/state/state.hpp"

#include "sidecar/state/environment_checks.hpp"

namespace vornelda::sidecar {

std::atomic<std::uint16_t> SERVICE_PORT{DEFAULT_SERVICE_PORT};
std::atomic<bool> SERVICE_READY{false};
std::atomic<bool> OCR_READY{false};
std::atomic<bool> VENV_READY{false};
std::atomic<bool> LAMA_READY{false};
std::atomic<bool> SETUP_RUNNING{false};
std::atomic<bool> SETUP_COMPLETE{false};
std::atomic<int> RESTARTS_RUNNING{0};

// Each lock-protected value gets a function that yields its starting value. The message starts as
// the start-up text, and the labels start as the rapid engine's, which matches the provider used
// when none is stored.
constinit Locked<std::string> SERVICE_MESSAGE{[] { return std::string(INITIAL_SERVICE_MESSAGE); }};
constinit Locked<std::string> MODEL_LABEL{[] { return std::string(RAPID_MODEL_LABEL); }};
constinit Locked<std::string> RUNTIME_LABEL{[] { return std::string(RAPID_RUNTIME_LABEL); }};
constinit Locked<std::optional<ChildProcess>> SIDECAR_CHILD{[] { return std::optional<ChildProcess>{}; }};

namespace {

// A failed lock makes `with` return an empty result, and the fallback is returned. Otherwise the
// copy made under the lock is moved out. A copy that throws is treated the same way.
std::string read_text(Locked<std::string>& value, std::string_view fallback) {
    try {
        if (auto copy = value.with([](std::string& text) { return text; })) return *std::move(copy);
    } catch (...) {
        // The copy failed under the lock, which is now marked failed.
    }
    return std::string(fallback);
}

// The result of `with` is ignored: a failed lock leaves the previous text in place, and readers
// then get the fallback.
void write_text(Locked<std::string>& value, std::string_view text) {
    try {
        value.with([&](std::string& current) { current.assign(text); });
    } catch (...) {
        // Dropped; the lock is marked failed and readers get the fallback.
    }
}

} // namespace

// A setup run counts as busy only until it has started the sidecar. Example: running=true,
// complete=true, restarts=0 gives false; running=true, complete=false gives true.
bool engine_busy() { return (SETUP_RUNNING.load() && !SETUP_COMPLETE.load()) || RESTARTS_RUNNING.load() > 0; }

void set_message(std::string_view message) { write_text(SERVICE_MESSAGE, message); }

std::string current_message() { return read_text(SERVICE_MESSAGE, FALLBACK_SERVICE_MESSAGE); }

void set_engine_labels(std::string_view model_label, std::string_view runtime_label) {
    write_text(MODEL_LABEL, model_label);
    write_text(RUNTIME_LABEL, runtime_label);
}

std::string current_model_label() { return read_text(MODEL_LABEL, FALLBACK_MODEL_LABEL); }

std::string current_runtime_label() { return read_text(RUNTIME_LABEL, FALLBACK_RUNTIME_LABEL); }

// Cached environment check results are forgotten first. The child is killed and its slot emptied
// under its lock. If that lock is failed, nothing runs, and the resets below clear the failed
// mark.
void reset_engine_state_for_tests() {
    forget_environment_checks();
    try {
        SIDECAR_CHILD.with([](std::optional<ChildProcess>& slot) {
            if (slot) slot->kill_and_reap();
            slot.reset();
        });
    } catch (...) {
    }
    SIDECAR_CHILD.reset_for_tests();
    SERVICE_MESSAGE.reset_for_tests();
    MODEL_LABEL.reset_for_tests();
    RUNTIME_LABEL.reset_for_tests();
    SERVICE_PORT.store(DEFAULT_SERVICE_PORT);
    SERVICE_READY.store(false);
    OCR_READY.store(false);
    VENV_READY.store(false);
    LAMA_READY.store(false);
    SETUP_RUNNING.store(false);
    SETUP_COMPLETE.store(false);
}

} // namespace vornelda::sidecar
