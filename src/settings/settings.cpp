#include "settings/settings.hpp"

#include <cstdlib>

namespace vornelda::settings {
namespace {

std::string from_env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? std::string(value) : std::string(fallback);
}

} // namespace

std::string launcher_path() { return from_env("VORNELDA_LAUNCHER", "/usr/bin/xdg-open"); }

} // namespace vornelda::settings
