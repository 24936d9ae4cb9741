#pragma once

#include <window_shell/app_handle.hpp>
#include <window_shell/context.hpp>
#include <window_shell/fs_scope.hpp>
#include <window_shell/invocation.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace ws {

// What the shell lends its plugins.
class ShellServices {
public:
    virtual ~ShellServices() = default;
    virtual AppHandlePtr app() = 0;
    virtual const Context& context() const = 0;
    virtual FsScope& fs_scope() = 0;
    // Runs work on the GTK main thread (dialogs, window changes); returns at once.
    virtual void run_on_main_thread(std::function<void()> work) = 0;
    // The main window as a GtkWindow*, or null before it exists (opaque to keep GTK out).
    virtual void* main_window() = 0;
    virtual void exit(int code) = 0;
    // Replaces the process with a new start of the executable it was started from, with the same
    // arguments; returns at once. When that start cannot be made, the steps given to
    // on_failed_restart run (the newest first), `failed` is told why, and the process goes on.
    virtual void restart(std::function<void(std::string reason)> failed) = 0;
    // A step that takes back what was made ready for the next start (the updater's swap of the
    // application folder), for a restart that cannot start it. It runs at most once.
    virtual void on_failed_restart(std::function<std::expected<void, std::string>()> undo) = 0;
};

// A plugin owns the commands "plugin:{name}|{command}". Calls reach it on an IPC delivery
// thread (never the GTK main thread) once the window's permissions have allowed them.
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Called once while the application is built; an error stops the build.
    virtual std::expected<void, std::string> initialize(ShellServices& services) {
        (void)services;
        return {};
    }
    // Takes over the call and returns true, or returns false when it has no such command.
    virtual bool handle(std::string_view command, Invocation& invocation) = 0;
};

} // namespace ws
