/*
 * Starts the application: it registers the plugins, the command dispatcher and the setup hook on a
 * builder, builds the context on a dedicated thread with an 8 MiB stack that the main thread
 * joins, then builds and runs the app. Every start-up failure prints to stderr, flushes all
 * streams and leaves through _Exit(101), which skips atexit handlers and static destructors.
 */
#include "lib/run.hpp"

#include "config/application_context.hpp"
#include "lib/dispatch_command.hpp"
#include "lib/setup_hook.hpp"
#include "settings/settings.hpp"

#include <window_shell/builder.hpp>
#include <window_shell/embedded_assets.hpp>
#include <window_shell/plugins.hpp>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

namespace vornelda {
namespace {

// 8 × 1024 × 1024 = 8,388,608 bytes, the "8MiB" named in the thread-creation error.
constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "fatal: %s\n", message.c_str());
    std::fflush(nullptr);
    std::_Exit(101);
}

// Shared by the two threads: the worker writes context and the main thread reads it only after
// pthread_join, which orders the two accesses.
struct ContextJob {
    ws::AssetRecord assets;
    std::optional<ws::Context> context;
};

[[noreturn]] void context_failed(const char* report) {
    std::fprintf(stderr, "fatal: %s\n", report);
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::fflush(nullptr);
    std::_Exit(101);
}

// An exception cannot leave a pthread start routine without ending the process through
// std::terminate, so every exception is caught here and reported before exiting.
void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = config::generate_context(std::move(job->assets));
    } catch (const std::exception& error) {
        context_failed(error.what());
    } catch (...) {
        context_failed("unknown error");
    }
    return nullptr;
}

// The context is built on a thread of its own with a large stack, away from the main
// thread's, which then waits for it.
ws::Context generate_context_on_thread(ws::AssetRecord assets) {
    ContextJob job{std::move(assets), std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStackSize);
    pthread_t thread{};
    const int rc = pthread_create(&thread, &attributes, build_context, &job);
    pthread_attr_destroy(&attributes);
    if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    // The name has 11 characters, inside the 15-character limit Linux puts on thread names; the
    // result is ignored because a missing name changes nothing else.
    pthread_setname_np(thread, "gen-context");
    pthread_join(thread, nullptr);
    if (!job.context) fatal("the generated application context failed during its creation");
    return std::move(*job.context);
}

} // namespace

void run() {
    ws::Builder builder;
    builder.plugin(ws::dialog_plugin())
        .plugin(ws::fs_plugin())
        .plugin(ws::shell_plugin())
        .plugin(ws::store_plugin())
        .plugin(ws::process_plugin())
        .plugin(ws::updater_plugin({}, settings::updater_package_limit(ws::updater::default_package_limit)));
    builder.invoke_handler(dispatch_command);
    builder.setup(setup_hook);

    ws::AssetRecord assets = ws::embedded_asset_record();
    ws::Context context = generate_context_on_thread(std::move(assets));

    // The builder is consumed by build and cannot be used again afterwards.
    auto app = std::move(builder).build(std::move(context));
    if (!app) fatal("error while running Vornelda desktop beta: " + app.error());
    app->run();
}

} // namespace vornelda
