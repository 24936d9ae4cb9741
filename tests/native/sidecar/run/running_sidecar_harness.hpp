#pragma once

// Shared set-up for the tests of the running sidecar: a fake application with a ready OCR
// environment (the fake interpreter), the fixture sidecar as server.py, its behaviour file and
// its record folder, captured log records, and a clean engine state before and after each test.

#include "support/fake_app.hpp"

#include "sidecar/base/log.hpp"
#include "sidecar/process/child_process.hpp"
#include "sidecar/run/pacing.hpp"
#include "sidecar/run/sidecar_token.hpp"
#include "sidecar/run/spawn.hpp"
#include "sidecar/state/state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vornelda::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for a busy two-core machine: it costs nothing unless the condition never comes.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// Alive and not a zombie.
inline bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

inline void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

struct LogRecord {
    sidecar::log::Level level;
    std::string text;
};

class RunningSidecarTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = std::make_shared<FakeApp>(tmp.path() / "app");
        // The sidecar folder is also looked for beside the working folder; keep the repository's
        // own sidecar folder out of reach.
        previous_cwd_ = fs::current_path();
        fs::current_path(tmp.path());
        record_dir = tmp.path() / "record";
        config_path = tmp.path() / "sidecar-config.json";
        ::setenv("FIXTURE_SIDECAR_RECORD", record_dir.c_str(), 1);
        ::setenv("FIXTURE_SIDECAR_CONFIG", config_path.c_str(), 1);
        ::setenv("FAKE_PYTHON_LOG", (tmp.path() / "python-calls.jsonl").c_str(), 1);
        ::unsetenv("FAKE_PYTHON_STATE");
        sidecar::reset_engine_state_for_tests();
        sidecar::reset_pacing_for_tests();
        sidecar::log::set_sink(
            [this](sidecar::log::Level level, std::string_view, std::string_view text) {
                std::lock_guard lock(log_mutex_);
                logs_.push_back({level, std::string(text)});
            },
            sidecar::log::Level::Info);
    }

    void TearDown() override {
        sidecar::reset_pacing_for_tests();
        sidecar::kill_recorded_sidecar();
        sidecar::reset_engine_state_for_tests();
        sidecar::log::clear_sink();
        ::unsetenv("FIXTURE_SIDECAR_RECORD");
        ::unsetenv("FIXTURE_SIDECAR_CONFIG");
        ::unsetenv("FAKE_PYTHON_LOG");
        fs::current_path(previous_cwd_);
    }

    fs::path data_dir() const { return app->root() / "data"; }
    fs::path sidecar_dir() const { return app->root() / "resources" / "sidecar"; }
    fs::path venv_python() const { return data_dir() / "ocr-venv" / "bin" / "python"; }

    static void install_fake_python(const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::copy_file(fs::path(VORNELDA_FIXTURES_DIR) / "fake_python", at, fs::copy_options::overwrite_existing);
        fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }

    // The fixture sidecar as the shipped server.py.
    void install_sidecar() {
        fs::create_directories(sidecar_dir());
        fs::copy_file(fs::path(VORNELDA_FIXTURES_DIR) / "fixture_sidecar.py", sidecar_dir() / "server.py",
                      fs::copy_options::overwrite_existing);
    }

    // An OCR environment that passes every readiness check.
    void install_ready_venv() {
        auto venv = data_dir() / "ocr-venv";
        install_fake_python(venv / "bin" / "python");
        write_text(venv / "fake-packages", "");
        write_text(venv / ".setup-complete", "1");
        write_text(venv / ".ocr-deps-complete", "1");
        write_text(data_dir() / "manifests" / "ocr-deps.json",
                   "{\"version\":\"rapidocr-ppocrv5-onnx-20260501\"}\n");
    }

    // The managed runtime and the three models, so provisioning finds everything in place.
    void install_provisioned_data() {
        install_ready_venv();
        install_fake_python(data_dir() / "python-runtime" / "3.12.13-20260414" / "bin" / "python3.12");
        const std::pair<const char*, std::uintmax_t> models[] = {
            {"ch_PP-OCRv5_det_mobile.onnx", 4'819'576},
            {"ch_PP-OCRv5_rec_mobile.onnx", 16'631'306},
            {"ch_PP-LCNet_x0_25_textline_ori_cls_mobile.onnx", 1'018'508},
        };
        for (auto [name, size] : models) {
            auto path = data_dir() / "models" / "ocr" / "rapid-ppocrv5-mobile" / name;
            write_text(path, "");
            fs::resize_file(path, size);
        }
    }

    // Behaviour of the 1st, 2nd, ... started sidecar (see fixture_sidecar.py).
    void configure_sidecars(const std::vector<nlohmann::json>& spawns) {
        nlohmann::json config = nlohmann::json::object();
        config["spawns"] = spawns;
        // Replaced whole, so the sidecar never reads a half-written file.
        auto part = config_path;
        part += ".part";
        write_text(part, config.dump());
        fs::rename(part, config_path);
    }

    // Waits briefly between health attempts, so a starting sidecar gets its time in milliseconds.
    static void use_short_sleeps() {
        sidecar::set_sleeper_for_tests([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d / 10); });
    }
    static void use_no_sleeps() {
        sidecar::set_sleeper_for_tests([](std::chrono::milliseconds) {});
    }

    int spawn_count() const {
        auto text = read_text(record_dir / "spawn-counter");
        return text.empty() ? 0 : std::stoi(text);
    }

    nlohmann::json spawn_record(int n) const {
        auto path = record_dir / ("spawn-" + std::to_string(n) + ".json");
        nlohmann::json record;
        wait_until([&] {
            record = nlohmann::json::parse(read_text(path), nullptr, false);
            return !record.is_discarded() && record.is_object();
        });
        return record;
    }

    std::vector<nlohmann::json> requests(std::string_view path_filter = "") const {
        return recorded_requests(record_dir, path_filter);
    }

    // The requests a fixture sidecar with the record folder `dir` has seen.
    static std::vector<nlohmann::json> recorded_requests(const fs::path& dir, std::string_view path_filter = "") {
        std::vector<nlohmann::json> out;
        std::istringstream lines(read_text(dir / "requests.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_discarded()) continue;
            if (path_filter.empty() || entry["path"] == path_filter) out.push_back(entry);
        }
        return out;
    }

    std::vector<std::string> logs_at(sidecar::log::Level level) const {
        std::lock_guard lock(log_mutex_);
        std::vector<std::string> out;
        for (const auto& r : logs_)
            if (r.level == level) out.push_back(r.text);
        return out;
    }

    std::vector<nlohmann::json> status_events() const {
        std::vector<nlohmann::json> out;
        for (const auto& p : app->payloads("local-ocr-status")) out.push_back(nlohmann::json::parse(p));
        return out;
    }

    static pid_t recorded_pid() {
        auto pid = sidecar::SIDECAR_CHILD.with([](std::optional<sidecar::ChildProcess>& slot) {
            return slot ? slot->pid() : pid_t{-1};
        });
        return pid.value_or(-1);
    }

    // The fixture sidecar started directly (not through spawn_sidecar) on a free port, with the
    // current token; SERVICE_PORT points at it once it listens.
    sidecar::ChildProcess start_standalone_sidecar() {
        sidecar::SpawnOptions options;
        options.program = "/usr/bin/python3";
        options.args = {(fs::path(VORNELDA_FIXTURES_DIR) / "fixture_sidecar.py").string()};
        const auto port = free_port();
        options.env = {{"VORNELDA_OCR_PORT", std::to_string(port)},
                       {"VORNELDA_OCR_TOKEN", sidecar::issue_sidecar_token()}};
        options.stdin_mode = sidecar::StdioMode::Null;
        auto started = sidecar::spawn_child(options);
        EXPECT_TRUE(started.has_value());
        if (!started) return {};
        EXPECT_TRUE(wait_until([&] { return accepts_connections(port); }));
        sidecar::SERVICE_PORT.store(port);
        return std::move(started->process);
    }

    // The same, recorded as the engine's own sidecar: health answers count only for a recorded one.
    pid_t record_standalone_sidecar() {
        auto process = start_standalone_sidecar();
        const pid_t pid = process.pid();
        sidecar::SIDECAR_CHILD.with([&](std::optional<sidecar::ChildProcess>& slot) { slot = std::move(process); });
        return pid;
    }

    // A recorded "sidecar" that runs but never answers.
    static pid_t record_silent_process() {
        auto started = sidecar::spawn_child({.program = "/bin/sleep", .args = {"600"}});
        EXPECT_TRUE(started.has_value());
        if (!started) return -1;
        const pid_t pid = started->process.pid();
        sidecar::SIDECAR_CHILD.with(
            [&](std::optional<sidecar::ChildProcess>& slot) { slot = std::move(started->process); });
        return pid;
    }

    // Gone entirely: ended and reaped, not left as a zombie.
    static bool process_gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

    static std::uint16_t free_port() {
        sidecar::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    static bool accepts_connections(std::uint16_t port) {
        sidecar::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        return ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }

    TempDir tmp;
    std::shared_ptr<FakeApp> app;
    fs::path record_dir;
    fs::path config_path;

private:
    fs::path previous_cwd_;
    mutable std::mutex log_mutex_;
    std::vector<LogRecord> logs_;
};

} // namespace vornelda::testing
