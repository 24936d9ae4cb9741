#include "commands/shell/open_file.hpp"

#include "settings/settings.hpp"

#include <window_shell/launcher.hpp>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

namespace vornelda::commands::shell {
std::expected<void, std::string> open_file(const std::string& path) {
    // A path with a NUL in it names no file: the system would only ever see the part before
    // the NUL, and the launcher must never be handed a different file than the one asked for.
    struct stat info{};
    if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0)
        return std::unexpected("File not found: " + path);

    // The launcher gets an absolute path, so a name such as "-x" can never read as an option.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return std::unexpected("Failed to open file: " + ec.message());

    const std::string launcher = settings::launcher_path();
    auto status = ws::run_launcher(launcher, absolute.string());
    if (!status) return std::unexpected("Failed to open file: " + status.error());
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return std::unexpected("Failed to open file: Launcher " + launcher + " " + path + " failed with " +
                               ws::describe_wait_status(*status));
    return {};
}

} // namespace vornelda::commands::shell
