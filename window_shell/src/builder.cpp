/*
 * Assembles the application and runs its GTK main loop. Builder collects plugins, an invoke
 * handler and a setup hook, and build moves them into a heap App::State. It also fills in the
 * process's own command line and executable path, the content security policy and the file-system
 * scope, then initializes GTK and every plugin in order. App::run creates the window, runs the
 * setup hook and the main loop, then ends the process directly. Worker threads reach back into the
 * main loop through run_on_main_thread, which exit and restart both use.
 */
#include "window_shell/builder.hpp"

#include "shell_state.hpp"
#include "window_shell/paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace ws {
namespace {

// /proc/self/cmdline holds NUL-terminated arguments. An empty argument is kept because each NUL
// pushes `current`, and a final argument without a terminating NUL is kept by the check after the
// loop.
std::vector<std::string> own_command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            out.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) out.push_back(current);
    return out;
}

// Exposes the state to plugins and commands through a raw pointer, which stays valid because build
// never frees the state.
class ShellAppHandle final : public AppHandle {
public:
    explicit ShellAppHandle(App::State* state) : state_(state) {}

    void emit(std::string_view event, std::string payload_json) override { state_->emit(event, payload_json); }
    std::expected<std::filesystem::path, std::string> app_data_dir() const override {
        return data_dir_for(state_->ctx.config.identifier);
    }
    std::expected<std::filesystem::path, std::string> app_cache_dir() const override {
        return cache_dir_for(state_->ctx.config.identifier);
    }
    std::expected<std::filesystem::path, std::string> app_config_dir() const override {
        return config_dir_for(state_->ctx.config.identifier);
    }
    std::expected<std::filesystem::path, std::string> resource_dir() const override { return executable_dir(); }
    void spawn(std::function<void()> task) override { state_->runtime.spawn(std::move(task)); }
    void spawn_after(std::chrono::milliseconds delay, std::function<void()> task) override {
        state_->runtime.spawn_after(delay, std::move(task));
    }

private:
    App::State* state_;
};

} // namespace

bool command_line_has(std::string_view argument) {
    auto args = own_command_line();
    // Starts at 1 so the program's own path never matches.
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == argument) return true;
    return false;
}

struct Builder::Parts {
    std::vector<std::unique_ptr<Plugin>> plugins;
    InvokeHandler invoke_handler;
    SetupHook setup_hook;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    parts_->plugins.push_back(std::move(plugin));
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
    parts_->invoke_handler = std::move(handler);
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    parts_->setup_hook = std::move(hook);
    return *this;
}

std::expected<App, std::string> Builder::build(Context context) && {
    // The state lives for the whole process: detached tasks may still hold it while the
    // process ends, so it is never destroyed.
    auto* state = new App::State();
    state->ctx = std::move(context);
    // Each part is moved out of the builder, which is why build requires an rvalue builder.
    state->plugins = std::move(parts_->plugins);
    state->invoke_handler = std::move(parts_->invoke_handler);
    state->setup_hook = std::move(parts_->setup_hook);
    state->argv = own_command_line();
    {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        // When the link cannot be read, the link path itself is kept. On Linux, executing it still
        // starts the running binary.
        state->executable = ec ? std::string("/proc/self/exe") : exe.string();
    }
    state->automation = command_line_has("--automation");
    state->handle = std::make_shared<ShellAppHandle>(state);
    state->csp = content_security_policy(state->ctx.config, state->ctx.assets.script_hashes);

    std::map<std::string, std::filesystem::path> variables;
    const auto& id = state->ctx.config.identifier;
    // Only directories that resolve get a variable, so scope patterns naming an unresolved one are
    // skipped by FsScope::from_patterns.
    if (auto dir = cache_dir_for(id)) variables["$APPCACHE"] = *dir;
    if (auto dir = data_dir_for(id)) variables["$APPDATA"] = *dir;
    if (auto dir = config_dir_for(id)) variables["$APPCONFIG"] = *dir;
    if (auto dir = download_dir()) variables["$DOWNLOAD"] = *dir;
    if (auto dir = home_dir()) variables["$HOME"] = *dir;
    if (auto dir = executable_dir()) variables["$RESOURCE"] = *dir;
    state->scope = FsScope::from_patterns(state->ctx.fs_scope, variables);

    // GTK must be up before the plugins initialize. Plugins initialize in registration order, and
    // the first failure aborts the build with the plugin's name.
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("failed to initialize GTK: cannot open display"));

    for (auto& plugin : state->plugins) {
        auto ready = plugin->initialize(*state);
        if (!ready)
            return std::unexpected("failed to initialize plugin `" + std::string(plugin->name()) + "`: " + ready.error());
    }
    return App(state);
}

App::App(State* state) : state_(state) {}
// The moved-from App gets a null state.
App::App(App&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }
App::~App() = default;

void App::run() {
    state_->create_window();
    if (state_->setup_hook) {
        auto result = state_->setup_hook(state_->handle);
        if (!result) {
            std::fprintf(stderr, "error while running the setup hook: %s\n", result.error().c_str());
            std::fflush(nullptr);
            // _Exit skips static destructors, so the flush above is what gets buffered diagnostics
            // out.
            std::_Exit(101);
        }
    }
    // Blocks until exit() calls gtk_main_quit. exit_code is read only after that.
    gtk_main();
    // Tasks on the runtime are detached and may still run; ending here keeps them from
    // racing the teardown of static objects.
    std::fflush(nullptr);
    std::_Exit(state_->exit_code);
}

void App::State::run_on_main_thread(std::function<void()> work) {
    // The function is copied to the heap because GLib takes ownership of `data`. The destroy
    // callback frees it after the call, or when the source is dropped unrun. On the thread that
    // owns the default context the call may run at once rather than being queued.
    auto* heap = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* fn = static_cast<std::function<void()>*>(data);
            // An exception from the work is swallowed so it cannot unwind through the GLib
            // callback.
            try {
                (*fn)();
            } catch (...) {
            }
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void App::State::exit(int code) {
    run_on_main_thread([this, code] {
        exit_code = code;
        gtk_main_quit();
    });
}

void App::State::restart(std::function<void(std::string reason)> failed) {
    run_on_main_thread([this, failed = std::move(failed)] {
        // execv needs a NUL-terminated array of mutable char pointers into the stored arguments.
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        std::fflush(nullptr);
        ::execv(executable.c_str(), args.data());
        // execv returns only on failure, since success replaces the process, so everything below
        // is the failure path.
        std::string reason = "the application could not be restarted: " + std::string(std::strerror(errno));
        std::vector<std::function<std::expected<void, std::string>()>> undo;
        {
            std::lock_guard lock(restart_mutex);
            // Swapping under the lock takes every registered undo step exactly once, and steps
            // registered later start a new list.
            undo.swap(restart_undo);
        }
        // Undo steps run in reverse registration order. Each failure is appended to the reason
        // rather than stopping the remaining steps.
        for (auto step = undo.rbegin(); step != undo.rend(); ++step)
            if (auto undone = (*step)(); !undone) reason += "; " + undone.error();
        std::fprintf(stderr, "%s\n", reason.c_str());
        failed(std::move(reason));
    });
}

void App::State::on_failed_restart(std::function<std::expected<void, std::string>()> undo) {
    std::lock_guard lock(restart_mutex);
    restart_undo.push_back(std::move(undo));
}

} // namespace ws
