#pragma once

#include <window_shell/invocation.hpp>

#include <string_view>
#include <vector>

namespace vornelda {

// The invoke handler for the application's own commands. Returns true when the name is one
// of the commands (the call is then taken over and will be answered), false otherwise (the
// call is left untouched and the shell rejects it with "Command {name} not found").
bool dispatch_command(ws::Invocation& invocation);

// The names the dispatcher answers, in table order.
std::vector<std::string_view> command_names();

} // namespace vornelda
