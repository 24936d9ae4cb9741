#include "commands/shell/open_file.hpp"

#include "settings/settings.hpp"

#include <window_shell/launcher.hpp>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

namespace vornelda::commands::shell {
namespace {

bool has_presentation_extension(const std::string& path) {
    constexpr std::string_view pptx = ".pptx";
    const auto slash = path.rfind('/');
    const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    // ".pptx" alone is a hidden file's name, not a presentation.
    if (name.size() <= pptx.size()) return false;
    return std::equal(pptx.rbegin(), pptx.rend(), name.rbegin(),
                      [](char want, char c) { return want == std::tolower(static_cast<unsigned char>(c)); });
}

std::string resolved_path(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

} // namespace

std::expected<void, std::string> open_file(const std::string& path) {
    // A path with a NUL in it names no file: the system would only ever see the part before
    // the NUL, and the launcher must never be handed a different file than the one asked for.
    struct stat info{};
    if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0)
        return std::unexpected("File not found: " + path);

    // The interface opens presentations and folders, nothing else: the launcher would just as
    // well run a script or a desktop entry that a page wrote into the cache. Judged by what the
    // links lead to, and that is what the launcher gets, so an absolute path (a name such as "-x"
    // never reads as an option) and no link that could be swapped after the test.
    const std::string target = resolved_path(path);
    if (target.empty() || ::stat(target.c_str(), &info) != 0) return std::unexpected("File not found: " + path);
    if (!S_ISDIR(info.st_mode) && !(S_ISREG(info.st_mode) && has_presentation_extension(target)))
        return std::unexpected("Failed to open file: only presentations (.pptx) and folders are opened, not " + path);

    const std::string launcher = settings::launcher_path();
    auto status = ws::run_launcher(launcher, target);
    if (!status) return std::unexpected("Failed to open file: " + status.error());
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return std::unexpected("Failed to open file: Launcher " + launcher + " " + path + " failed with " +
                               ws::describe_wait_status(*status));
    return {};
}

} // namespace vornelda::commands::shell
