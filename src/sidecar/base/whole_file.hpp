#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// Manifests and markers are always written whole: the file is replaced by exactly `content`.
namespace vornelda::sidecar {

// Creates or truncates `path` and writes `content` to it. The error is the system's error text
// (e.g. "Permission denied"), for the caller to put behind its own prefix.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view content);

// Creates `folder` with its missing parents. The error is the system's error text.
std::expected<void, std::string> create_folder_all(const std::filesystem::path& folder);

} // namespace vornelda::sidecar
