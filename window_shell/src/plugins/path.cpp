/*
 * Answers the built-in "resolve_directory" command by mapping a directory name to a folder for the
 * app identifier or the user. Any other command returns false, so the caller can report it as not
 * found.
 */
#include "window_shell/plugins/path.hpp"

#include "window_shell/paths.hpp"

#include <filesystem>

namespace ws {

bool PathCommands::handle(const std::string& identifier, std::string_view command, Invocation& invocation) const {
    if (command != "resolve_directory") return false;
    const auto& args = invocation.args();
    auto it = args.is_object() ? args.find("directory") : args.end();
    if (it == args.end() || !it->is_string()) {
        invocation.reject("resolve_directory needs a directory name");
        return true;
    }
    const std::string directory = it->get<std::string>();
    // The result starts as the error for an unknown name and stays that way if no branch matches.
    // AppData and AppLocalData both map to the data folder.
    std::expected<std::filesystem::path, std::string> path = std::unexpected("unknown directory " + directory);
    if (directory == "AppCache") path = cache_dir_for(identifier);
    else if (directory == "AppData" || directory == "AppLocalData") path = data_dir_for(identifier);
    else if (directory == "AppConfig") path = config_dir_for(identifier);
    else if (directory == "Resource") path = executable_dir();
    else if (directory == "Home") path = home_dir();
    else if (directory == "Download") path = download_dir();
    else if (directory == "Temp") path = std::filesystem::temp_directory_path();
    if (!path) invocation.reject(path.error());
    else invocation.resolve(nlohmann::json(path->string()));
    return true;
}

} // namespace ws
