#pragma once

#include <expected>
#include <string>

namespace vornelda::commands::shell {

// The `open_file` command: opens a folder or a presentation (a regular file whose name ends in
// ".pptx", any case, once links are resolved) with the desktop's default application through the
// launcher (a setting, /usr/bin/xdg-open by default), and waits for the launcher. The launcher is
// handed the resolved path.
// Errors: "File not found: {path}" when nothing can be found at the path; "Failed to open file:
// only presentations (.pptx) and folders are opened, not {path}" for anything else; and
// "Failed to open file: {e}" when the launcher cannot start or does not succeed.
std::expected<void, std::string> open_file(const std::string& path);

} // namespace vornelda::commands::shell
