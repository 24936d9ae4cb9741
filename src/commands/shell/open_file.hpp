#pragma once

#include <expected>
#include <string>

namespace vornelda::commands::shell {

// The `open_file` command: opens a file or folder with the desktop's default application
// through the launcher (a setting, /usr/bin/xdg-open by default), and waits for the launcher.
// Errors: "File not found: {path}" when nothing can be found at the path, and
// "Failed to open file: {e}" when the launcher cannot start or does not succeed.
std::expected<void, std::string> open_file(const std::string& path);

} // namespace vornelda::commands::shell
