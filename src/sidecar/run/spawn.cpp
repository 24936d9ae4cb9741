#include "sidecar/run/spawn.hpp"

#include "sidecar/process/child_process.hpp"
#include "sidecar/state/layout.hpp"
#include "sidecar/process/line_reader.hpp"
#include "sidecar/base/log.hpp"
#include "sidecar/state/provider.hpp"
#include "sidecar/run/sidecar_token.hpp"
#include "sidecar/state/state.hpp"
#include "sidecar/base/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vornelda::sidecar {
namespace {

// Held from the guard to the recording, so two starts can never both pass the guard and leave
// one sidecar running unrecorded.
std::mutex spawn_mutex;

// The last lines a sidecar wrote to its standard error, kept so that a sidecar that dies before
// it answers can say why in the status message.
class OutputTail {
public:
    static constexpr std::size_t kLines = 5;

    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        if (lines_.size() > kLines) lines_.pop_front();
    }
    void end() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        ended_cv_.notify_all();
    }
    // The lines once the stream has ended (or the limit has passed: a grandchild may hold it open).
    std::vector<std::string> lines_after_end(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        ended_cv_.wait_for(lock, limit, [this] { return ended_; });
        return {lines_.begin(), lines_.end()};
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_cv_;
    std::deque<std::string> lines_;
    bool ended_ = false;
};

// What is known of the recorded sidecar besides its handle. Its own lock, never held together
// with the slot's.
struct RecordedInfo {
    pid_t pid = -1;
    std::string provider;
    std::shared_ptr<OutputTail> stderr_tail;
    std::optional<ExitStatus> exit;
};
std::mutex recorded_info_mutex;
RecordedInfo recorded_info;

// Asks the system for a free port by binding to port 0; the listener is closed at once so the
// sidecar can bind the port itself.
std::uint16_t probe_free_port() {
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return DEFAULT_SERVICE_PORT;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return DEFAULT_SERVICE_PORT;
    socklen_t len = sizeof addr;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return DEFAULT_SERVICE_PORT;
    std::uint16_t port = ntohs(addr.sin_port);
    return port == 0 ? DEFAULT_SERVICE_PORT : port;
}

void mark_not_ready(std::string_view message) {
    SERVICE_READY.store(false);
    OCR_READY.store(false);
    set_message(message);
}

std::vector<std::pair<std::string, std::string>> sidecar_environment(const ws::AppHandle& app, std::uint16_t port,
                                                                      std::string_view provider,
                                                                      const std::string& token) {
    auto data = app_data_dir(app);
    return {
        {"VORNELDA_OCR_PORT", std::to_string(port)},
        {"VORNELDA_OCR_PROVIDER", std::string(provider)},
        {"VORNELDA_OCR_MODEL_TYPE", std::string(ocr_model_type_for(provider))},
        {"VORNELDA_OCR_DET_MODEL_DIR", path_text(ocr_model_dir(app, PADDLE_DET_MODEL_DIR_NAME))},
        {"VORNELDA_OCR_REC_MODEL_DIR", path_text(ocr_model_dir(app, PADDLE_REC_MODEL_DIR_NAME))},
        {"VORNELDA_RAPID_MODEL_ROOT_DIR", path_text(ocr_models_dir(app) / std::string(RAPID_MODEL_DIR_NAME))},
        {"VORNELDA_RAPID_DET_MODEL_PATH", path_text(rapid_model_path(app, RAPID_DET_MODEL))},
        {"VORNELDA_RAPID_REC_MODEL_PATH", path_text(rapid_model_path(app, RAPID_REC_MODEL))},
        {"VORNELDA_RAPID_CLS_MODEL_PATH", path_text(rapid_model_path(app, RAPID_CLS_MODEL))},
        {"VORNELDA_VENV_PYTHON", path_text(venv_python_path(app))},
        {"OC_DISABLE_DOT_ACCESS_WARNING", "1"},
        {"VORNELDA_LAMA_MODEL_PATH", path_text(lama_model_path(app))},
        {"PADDLE_PDX_CACHE_HOME", path_text(data / "paddlex-cache")},
        {"HF_HOME", path_text(data / "hf-cache")},
        {"VORNELDA_OCR_TOKEN", token},
    };
}

void read_lines(UniqueFd pipe, const std::string& name, OutputTail* tail) {
    LineReader reader(std::move(pipe));
    const bool is_stdout = name == "stdout";
    while (auto line = reader.next_line()) {
        if (!is_valid_utf8(*line)) {
            log::warn("Failed reading local OCR " + name + ": stream did not contain valid UTF-8");
            // Keep reading to the end: closing the pipe now would hand the sidecar a broken pipe.
            reader.drain();
            return;
        }
        if (trim_unicode_whitespace(*line).empty()) continue;
        if (tail) tail->add(*line);
        std::string record = "[local-ocr] " + *line;
        if (is_stdout) {
            log::info(record);
        } else {
            log::warn(record);
        }
    }
    if (reader.error()) log::warn("Failed reading local OCR " + name + ": " + *reader.error());
}

void start_reader(UniqueFd pipe, std::string name, std::shared_ptr<OutputTail> tail) {
    try {
        std::thread([pipe = std::move(pipe), name = std::move(name), tail]() mutable {
            try {
                read_lines(std::move(pipe), name, tail.get());
            } catch (...) {
            }
            if (tail) tail->end();
        }).detach();
    } catch (const std::exception& e) {
        if (tail) tail->end();
        log::warn("Failed reading local OCR " + name + ": " + e.what());
    }
}

// Reaps the recorded sidecar as soon as it ends, so a crashed sidecar never lingers as a zombie
// and the engine learns of its end at once. The wait leaves the process unreaped (WNOWAIT): only
// the holder of the slot's lock reaps it, so a kill can never hit a reused process id.
void reap_when_it_exits(pid_t pid) {
    try {
        std::thread([pid] {
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
            }
            (void)recorded_sidecar_state();
        }).detach();
    } catch (...) {
        // No watcher: the health checks still find the ended sidecar and reap it.
    }
}

std::string describe_exit(const std::optional<ExitStatus>& exit) {
    if (exit && exit->code) return "it exited with status " + std::to_string(*exit->code);
    if (exit && exit->signal) return "it was ended by signal " + std::to_string(*exit->signal);
    return "it exited";
}

} // namespace

void pipe_child_logs(UniqueFd pipe, std::string name) { start_reader(std::move(pipe), std::move(name), nullptr); }

RecordedSidecar recorded_sidecar_state() {
    pid_t pid = -1;
    std::optional<ExitStatus> ended;
    auto state = SIDECAR_CHILD.with([&](std::optional<ChildProcess>& slot) {
        if (!slot) return RecordedSidecar::None;
        pid = slot->pid();
        if (!slot->valid()) return RecordedSidecar::Exited;
        auto status = slot->try_wait();
        if (status && !*status) return RecordedSidecar::Running;
        if (status) ended = **status;
        return RecordedSidecar::Exited;
    });
    if (!state) return RecordedSidecar::None;
    if (ended) {
        {
            std::lock_guard lock(recorded_info_mutex);
            if (recorded_info.pid == pid) recorded_info.exit = ended;
        }
        log::warn("Local OCR sidecar (process " + std::to_string(pid) + ") ended: " + describe_exit(ended));
    }
    return *state;
}

std::string recorded_sidecar_exit_report() {
    std::shared_ptr<OutputTail> tail;
    {
        std::lock_guard lock(recorded_info_mutex);
        tail = recorded_info.stderr_tail;
    }
    std::vector<std::string> lines;
    if (tail) lines = tail->lines_after_end(std::chrono::seconds(2));
    if (lines.empty()) {
        std::lock_guard lock(recorded_info_mutex);
        return describe_exit(recorded_info.exit);
    }
    std::string report;
    for (const auto& line : lines) {
        if (!report.empty()) report += '\n';
        report += trim_unicode_whitespace(line);
    }
    return report;
}

void kill_recorded_sidecar() {
    SIDECAR_CHILD.with([](std::optional<ChildProcess>& slot) {
        if (slot) slot->kill_and_reap();
        slot.reset();
    });
}

void spawn_sidecar(ws::AppHandle& app) {
    const auto sidecar_dir = resolve_sidecar_dir(app);
    const auto server = sidecar_dir / "server.py";
    if (!path_exists(server)) {
        SERVICE_PORT.store(DEFAULT_SERVICE_PORT);
        mark_not_ready("Local OCR sidecar not found at " + path_text(server));
        log::warn(current_message());
        return;
    }

    std::lock_guard spawn_lock(spawn_mutex);
    auto recorded = SIDECAR_CHILD.with([](std::optional<ChildProcess>& slot) { return slot.has_value(); });
    if (recorded.value_or(false)) return;

    const std::uint16_t port = probe_free_port();
    SERVICE_PORT.store(port);

    const auto venv = venv_dir(app);
    if (!is_venv_ready(venv)) {
        mark_not_ready("OCR runtime is not ready yet");
        log::warn(current_message());
        return;
    }

    const std::string provider = current_ocr_provider(app);
    const auto python = venv_python_path(app);
    set_message("Starting local OCR engine on port " + std::to_string(port));
    log::info("Starting local OCR sidecar from " + debug_quoted(path_text(server)) + " using " +
              debug_quoted(path_text(python)) + " on " + std::to_string(port) + " with provider " + provider);

    SpawnOptions options;
    options.program = python;
    options.args = {server.string()};
    options.env = sidecar_environment(app, port, provider, issue_sidecar_token());
    options.working_dir = sidecar_dir;
    options.stdin_mode = StdioMode::Null;
    options.stdout_mode = StdioMode::Pipe;
    options.stderr_mode = StdioMode::Pipe;

    auto started = spawn_child(options);
    if (!started) {
        mark_not_ready("Failed to start local OCR sidecar: " + started.error());
        log::error(current_message());
        return;
    }

    auto tail = std::make_shared<OutputTail>();
    pipe_child_logs(std::move(started->stdout_pipe), "stdout");
    start_reader(std::move(started->stderr_pipe), "stderr", tail);

    ChildProcess process = std::move(started->process);
    const pid_t pid = process.pid();
    {
        // Before the handle is recorded, so whoever finds it ended finds its output too.
        std::lock_guard info_lock(recorded_info_mutex);
        recorded_info = RecordedInfo{pid, provider, tail, std::nullopt};
    }
    bool stored = SIDECAR_CHILD.with([&](std::optional<ChildProcess>& slot) { slot = std::move(process); });
    // Unrecorded, the sidecar keeps running; it is still reaped when it ends.
    if (!stored) {
        process.release();
        return;
    }
    reap_when_it_exits(pid);
}

std::string provider_of_recorded_sidecar() {
    std::lock_guard lock(recorded_info_mutex);
    return recorded_info.provider;
}

} // namespace vornelda::sidecar
