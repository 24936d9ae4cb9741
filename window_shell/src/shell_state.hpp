#pragma once

// Internal to the shell: the running application's state, shared by the window, the asset
// protocol, the IPC path and the event queue.

#include "window_shell/builder.hpp"
#include "window_shell/runtime.hpp"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ws {

struct App::State final : ShellServices {
    Context ctx;
    Runtime runtime;
    std::vector<std::unique_ptr<Plugin>> plugins;
    InvokeHandler invoke_handler;
    SetupHook setup_hook;
    FsScope scope;
    bool automation = false;
    std::string app_origin = "vornelda://localhost";
    std::string csp;
    std::vector<std::string> argv;
    std::string executable;  // resolved at start, so a restart after an update runs the new file
    int exit_code = 0;

    WebKitWebContext* web_context = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    AppHandlePtr handle;

    // Answers handed to the page by a script call (see the IPC protocol); main thread only.
    std::uint64_t next_script_answer = 0;

    std::mutex restart_mutex;
    std::vector<std::function<std::expected<void, std::string>()>> restart_undo;

    std::mutex events_mutex;
    std::deque<std::string> pending_scripts;
    bool drain_scheduled = false;

    // ShellServices
    AppHandlePtr app() override { return handle; }
    const Context& context() const override { return ctx; }
    FsScope& fs_scope() override { return scope; }
    void run_on_main_thread(std::function<void()> work) override;
    void* main_window() override { return window; }
    void exit(int code) override;
    void restart(std::function<void(std::string reason)> failed) override;
    void on_failed_restart(std::function<std::expected<void, std::string>()> undo) override;

    void emit(std::string_view event, const std::string& payload_json);
    // Whether the main view currently shows a page of the application's own origin.
    bool page_is_trusted() const;
    bool is_app_origin(std::string_view uri) const;

    void create_window();
};

// Registers the packaged-asset and IPC handler for the "vornelda" scheme on a web context.
void register_app_protocol(App::State* state, WebKitWebContext* web_context);

// Hands one call to its plugin or to the application's invoke handler; runs on an IPC
// delivery thread.
void deliver_invocation(App::State* state, Invocation& invocation);

} // namespace ws
