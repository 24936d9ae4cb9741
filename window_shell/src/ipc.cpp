/*
 * Routes a page's command invocation to the code that handles it, and makes sure the invocation
 * gets an answer. Names starting with "plugin:" must be permitted for the calling webview. They
 * are then split into a plugin name and a command, and go first to the built-in path commands and
 * otherwise to the first registered plugin with that name. Any other name goes to the optional
 * invoke handler. An unhandled name or a thrown exception rejects the invocation.
 */
#include "shell_state.hpp"
#include "window_shell/plugins/path.hpp"

#include <exception>

namespace ws {

void deliver_invocation(App::State* state, Invocation& invocation) {
    const std::string name = invocation.name();
    try {
        if (name.starts_with("plugin:")) {
            if (!state->ctx.permissions.allows(invocation.webview_label(), name)) {
                invocation.reject(name + " not allowed on window \"" + invocation.webview_label() + "\"");
                return;
            }
            const auto bar = name.find('|');
            // For "plugin:fs|read_file", 7 skips the prefix, so plugin_name is "fs" and command is
            // "read_file". With no '|', the rest of the name is the plugin name and command stays
            // empty.
            const std::string plugin_name = name.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
            const std::string command = bar == std::string::npos ? std::string() : name.substr(bar + 1);
            static PathCommands path_commands;
            if (plugin_name == path_commands.name()) {
                if (path_commands.handle(state->ctx.config.identifier, command, invocation)) return;
            } else {
                for (auto& plugin : state->plugins) {
                    if (plugin->name() != plugin_name) continue;
                    if (plugin->handle(command, invocation)) return;
                    // Only the first plugin with a matching name is asked; if it declines, the
                    // search stops there.
                    break;
                }
            }
        } else if (state->invoke_handler && state->invoke_handler(invocation)) {
            return;
        }
        if (invocation) invocation.reject("Command " + name + " not found");
    } catch (const std::exception& error) {
        if (invocation) invocation.reject(error.what());
    } catch (...) {
        if (invocation) invocation.reject("command " + name + " failed");
    }
}

} // namespace ws
