/*
 * Routes the shell's invoke calls for the application's own commands. dispatch_command finds the
 * call's name in the constant table. A synchronous entry runs on the calling thread, and any other
 * entry is moved into a task spawned on the app. Each body reads its arguments, calls one command
 * function and turns its std::expected into a resolve or a reject through answer. run_guarded
 * turns an escaping exception into a rejection, so every matched call gets an answer.
 */
#include "lib/dispatch_command.hpp"

#include "commands/history/history.hpp"
#include "commands/shell/open_file.hpp"
#include "sidecar/provision/lama.hpp"
#include "sidecar/run/provider_switch.hpp"
#include "sidecar/run/recognize.hpp"
#include "sidecar/run/start_and_monitor.hpp"
#include "sidecar/state/status.hpp"

#include <array>
#include <exception>

namespace vornelda {
namespace {

namespace history = commands::history;

// Answers a call with a body's outcome: a value resolves it, an error text rejects it as is.
template <typename T>
void answer(const ws::Invocation& invocation, const std::expected<T, std::string>& outcome) {
    if (!outcome) {
        invocation.reject(outcome.error());
    } else if constexpr (std::is_void_v<T>) {
        invocation.resolve_null();
    } else if constexpr (std::is_same_v<T, std::string>) {
        // A std::string result is wrapped in nlohmann::json before resolving; every other value
        // type goes to resolve as it is.
        invocation.resolve(nlohmann::json(*outcome));
    } else {
        invocation.resolve(*outcome);
    }
}

// Each body reads its JSON arguments in table order; the first that cannot be read rejects
// the call and the body does not run.
void open_file(ws::Invocation& call) {
    auto path = call.string_arg("path");
    // A path that cannot be read rejects with the reader's own error text, and open_file is never
    // called.
    if (!path) return call.reject(path.error());
    answer(call, commands::shell::open_file(*path));
}

void local_ocr_status(ws::Invocation& call) {
    // The only synchronous entry: it resolves straight from the status value and has no error path
    // of its own.
    call.resolve(sidecar::local_ocr_status(*call.app()));
}

void set_ocr_provider(ws::Invocation& call) {
    auto provider = call.string_arg("provider");
    if (!provider) return call.reject(provider.error());
    answer(call, sidecar::set_ocr_provider(*call.app(), *provider));
}

void retry_ocr_setup(ws::Invocation& call) {
    answer(call, sidecar::retry_ocr_setup(call.app()));
}

void install_lama(ws::Invocation& call) {
    answer(call, sidecar::install_lama(*call.app()));
}

void local_ocr_recognize(ws::Invocation& call) {
    auto app = call.app();
    auto file = call.string_arg("file");
    if (!file) return call.reject(file.error());
    auto filename = call.string_arg("filename");
    if (!filename) return call.reject(filename.error());
    // erasureMode may be absent and is then passed on empty; only a failure of the reader itself
    // rejects.
    auto erasure_mode = call.optional_string_arg("erasureMode");
    if (!erasure_mode) return call.reject(erasure_mode.error());
    // Unlike the other sidecar calls, this one takes the app handle itself, not the dereferenced
    // app.
    auto outcome = sidecar::local_ocr_recognize(app, *file, *filename, std::move(*erasure_mode));
    // The answer is the sidecar's JSON text, passed on as it came.
    if (!outcome) return call.reject(std::move(outcome.error()));
    call.resolve_json_text(std::move(outcome->text));
}

void get_history_directory(ws::Invocation& call) {
    auto history_dir = call.optional_string_arg("historyDir");
    if (!history_dir) return call.reject(history_dir.error());
    // historyDir is optional; an absent value is moved on as an empty optional for the history
    // code to resolve.
    answer(call, history::get_history_directory(*call.app(), std::move(*history_dir)));
}

void list_history_files(ws::Invocation& call) {
    auto history_dir = call.optional_string_arg("historyDir");
    if (!history_dir) return call.reject(history_dir.error());
    answer(call, history::list_history_files(*call.app(), std::move(*history_dir)));
}

void save_history_file(ws::Invocation& call) {
    auto source_path = call.string_arg("sourcePath");
    if (!source_path) return call.reject(source_path.error());
    auto history_dir = call.optional_string_arg("historyDir");
    if (!history_dir) return call.reject(history_dir.error());
    auto source_kind = call.string_arg("sourceKind");
    if (!source_kind) return call.reject(source_kind.error());
    // Arguments are read as sourcePath, historyDir, sourceKind, so when several are bad the
    // rejection names the first one in that order.
    answer(call, history::save_history_file(*call.app(), *source_path, std::move(*history_dir), *source_kind));
}

// task entries are handed to app->spawn and dispatch returns at once; synchronous ones run before
// dispatch returns.
enum class Run { task, synchronous };

// name is compared exactly with the invocation's name, and body is a plain function pointer, which
// lets the table be constexpr.
struct Command {
    std::string_view name;
    Run run;
    void (*body)(ws::Invocation&);
};

// The application's commands. A command whose body is not part of this build is simply
// absent; the shell then answers "Command {name} not found" for it.
constexpr std::array kCommands = {
    Command{"open_file", Run::task, open_file},
    Command{"local_ocr_status", Run::synchronous, local_ocr_status},
    Command{"set_ocr_provider", Run::task, set_ocr_provider},
    Command{"retry_ocr_setup", Run::task, retry_ocr_setup},
    Command{"install_lama", Run::task, install_lama},
    Command{"local_ocr_recognize", Run::task, local_ocr_recognize},
    Command{"get_history_directory", Run::task, get_history_directory},
    Command{"list_history_files", Run::task, list_history_files},
    Command{"save_history_file", Run::task, save_history_file},
};

// A body that throws still answers its call, with the exception's text.
void run_guarded(const Command& command, ws::Invocation& call) {
    try {
        command.body(call);
    } catch (const std::exception& error) {
        // Both handlers reject, so a body that throws after it has already answered would answer a
        // second time.
        call.reject(error.what());
    } catch (...) {
        call.reject("command " + std::string(command.name) + " failed");
    }
}

} // namespace

bool dispatch_command(ws::Invocation& invocation) {
    for (const Command& command : kCommands) {
        if (invocation.name() != command.name) continue;
        if (command.run == Run::synchronous) {
            run_guarded(command, invocation);
            return true;
        }
        auto app = invocation.app();
        // The invocation is moved into the task, so after a true return the caller's Invocation is
        // moved-from. The command reference stays valid because it points into kCommands, which
        // has static storage.
        app->spawn([&command, call = std::move(invocation)]() mutable { run_guarded(command, call); });
        return true;
    }
    // Returning false without touching the invocation lets the shell send its own not-found
    // rejection.
    return false;
}

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    // Names keep table order, so the first entry is always "open_file".
    for (const Command& command : kCommands) names.push_back(command.name);
    return names;
}

} // namespace vornelda
