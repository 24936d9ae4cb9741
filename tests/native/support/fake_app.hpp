/*
 * Test doubles for the window shell's application handle and for throwaway folders. FakeApp
 * derives each folder from one root, records emitted events under a mutex so that tasks on other
 * threads can emit while a test reads them, and runs spawned tasks on detached threads.
 * set_resource_dir and fail_data_dir change later folder lookups. TempDir makes a unique folder
 * under the system temporary directory and deletes it, with its contents, when destroyed.
 */
#pragma once

#include <window_shell/app_handle.hpp>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vornelda::testing {

// An application without a window: folders under a temporary root, events recorded in order,
// tasks run on detached threads (as the real runtime does).
class FakeApp : public ws::AppHandle {
public:
    struct Event {
        std::string name;
        std::string payload;
    };

    explicit FakeApp(std::filesystem::path root) : root_(std::move(root)) {
        // Only the root is created; the data, cache, config and resource paths returned below may
        // not exist yet.
        std::filesystem::create_directories(root_);
    }

    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload_json)});
    }

    std::expected<std::filesystem::path, std::string> app_data_dir() const override {
        // Any non-empty message from fail_data_dir turns this lookup into an error, and setting an
        // empty message restores the normal path.
        if (!data_dir_error_.empty()) return std::unexpected(data_dir_error_);
        return root_ / "data";
    }
    std::expected<std::filesystem::path, std::string> app_cache_dir() const override { return root_ / "cache"; }
    std::expected<std::filesystem::path, std::string> app_config_dir() const override { return root_ / "config"; }
    std::expected<std::filesystem::path, std::string> resource_dir() const override {
        return resource_dir_.empty() ? root_ / "resources" : resource_dir_;
    }

    // Nothing joins these threads or reports when a task ends, and the caller returns at once.
    void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
    void spawn_after(std::chrono::milliseconds delay, std::function<void()> task) override {
        std::thread([delay, task = std::move(task)] {
            // The delay is slept on the task's own thread, so spawn_after never blocks its caller.
            std::this_thread::sleep_for(delay);
            task();
        }).detach();
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> payloads(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e.payload);
        return out;
    }
    void clear_events() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    const std::filesystem::path& root() const { return root_; }
    void set_resource_dir(std::filesystem::path dir) { resource_dir_ = std::move(dir); }
    void fail_data_dir(std::string error) { data_dir_error_ = std::move(error); }

private:
    std::filesystem::path root_;
    std::filesystem::path resource_dir_;
    std::string data_dir_error_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// A fresh, empty folder for one test, removed when the test's object goes away.
class TempDir {
public:
    TempDir() {
        auto base = std::filesystem::temp_directory_path();
        std::string pattern = (base / "vornelda-test-XXXXXX").string();
        // mkdtemp fills in the trailing XXXXXX inside the buffer itself, so the pattern must be a
        // writable string.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps removal failures from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace vornelda::testing
