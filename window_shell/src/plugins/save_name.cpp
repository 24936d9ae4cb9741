#include "window_shell/plugins/save_name.hpp"

#include <filesystem>

namespace ws {

std::string with_filter_extension(const std::string& chosen_path, const std::string& extension) {
    if (extension.empty()) return chosen_path;
    const std::filesystem::path path(chosen_path);
    // A leading dot names a hidden file, not an extension: ".deck" has none.
    if (!path.has_filename() || path.has_extension()) return chosen_path;
    return chosen_path + "." + extension;
}

} // namespace ws
