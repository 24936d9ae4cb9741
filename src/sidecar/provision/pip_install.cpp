/*
 * Builds pip install arguments, preferring the sidecar folder's requirements file over the
 * caller's pinned packages.
 */
#include "sidecar/provision/pip_install.hpp"

#include "sidecar/state/layout.hpp"

#include <filesystem>
#include <system_error>

namespace vornelda::sidecar {

std::vector<std::string> pip_install_arguments(ws::AppHandle& app, std::string_view requirements_file,
                                               std::initializer_list<std::string_view> pinned) {
    std::vector<std::string> args = {"-m", "pip", "install", "--disable-pip-version-check", "--progress-bar", "off"};
    const auto requirements = resolve_sidecar_dir(app) / requirements_file;
    if (path_exists(requirements)) {
        args.push_back("-r");
        std::error_code ec;
        // If the path cannot be made absolute, the path as built is passed instead of failing.
        auto full = std::filesystem::absolute(requirements, ec);
        args.push_back((ec ? requirements : full).string());
    } else {
        // Each pinned package becomes a separate argument.
        for (auto package : pinned) args.emplace_back(package);
    }
    return args;
}

} // namespace vornelda::sidecar
