#pragma once

#include <string>

// Values that a user or a test may change without rebuilding: compiled-in defaults that
// VORNELDA_* environment variables override (listed in the README).
namespace vornelda::settings {

// Program that opens a file or folder with its default application (VORNELDA_LAUNCHER).
std::string launcher_path();

} // namespace vornelda::settings
