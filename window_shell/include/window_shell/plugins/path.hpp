#pragma once

#include <window_shell/invocation.hpp>

#include <string>
#include <string_view>

namespace ws {

// The shell's own "path" commands: resolve_directory {directory: "AppCache" | "AppData" |
// "AppConfig" | "Resource" | "Home" | "Download" | "Temp"} → the folder's path.
class PathCommands {
public:
    std::string_view name() const { return "path"; }
    bool handle(const std::string& identifier, std::string_view command, Invocation& invocation) const;
};

} // namespace ws
