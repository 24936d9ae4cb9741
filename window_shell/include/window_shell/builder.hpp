#pragma once

#include <window_shell/app_handle.hpp>
#include <window_shell/context.hpp>
#include <window_shell/invocation.hpp>
#include <window_shell/plugin.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ws {

// Answers one application command (a name not addressed to a plugin). Returns true when it
// took the call over (it will be answered); false leaves it to the shell, which rejects it
// with "Command {name} not found".
using InvokeHandler = std::function<bool(Invocation& invocation)>;
using SetupHook = std::function<std::expected<void, std::string>(AppHandlePtr app)>;

class App;

class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    // Plugins are initialised in the order they are registered.
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& setup(SetupHook hook);

    // Creates the runtime, initialises GTK and the plugins. The window comes with run().
    std::expected<App, std::string> build(Context context) &&;

    struct Parts;

private:
    std::unique_ptr<Parts> parts_;
};

class App {
public:
    App(App&&) noexcept;
    ~App();
    // Opens the configured window, calls the setup hook and runs the event loop until the
    // window is closed or the application exits.
    void run();

    struct State;
    explicit App(State* state);

private:
    State* state_;
};

// The names of the process's own command line arguments that the shell reacts to.
// "--automation": the web view may be driven by WebDriver.
bool command_line_has(std::string_view argument);

} // namespace ws
