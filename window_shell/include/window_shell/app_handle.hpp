#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ws {

// The running application as seen by code that is not the shell itself. Engine and
// command code depend only on this, so they run in unit tests without a window.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends an event to the pages. The payload is JSON text, sent exactly as given so that
    // records with a fixed key order reach the page in that order.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    // Per-application folders (XDG folders + the identifier); the resource folder is the
    // folder of the executable.
    virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
    virtual std::expected<std::filesystem::path, std::string> app_cache_dir() const = 0;
    virtual std::expected<std::filesystem::path, std::string> app_config_dir() const = 0;
    virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;

    // Runs a task on the async runtime. Tasks may block (child processes, downloads,
    // long HTTP posts) without starving other tasks.
    virtual void spawn(std::function<void()> task) = 0;

    // Runs a task once after a delay, without holding a worker while it waits.
    virtual void spawn_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

} // namespace ws
