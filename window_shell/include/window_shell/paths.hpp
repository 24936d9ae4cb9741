#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ws {

// Per-user folders of an application identifier, following the XDG base directories:
// ${XDG_DATA_HOME:-~/.local/share}/<identifier>, ${XDG_CACHE_HOME:-~/.cache}/<identifier>,
// ${XDG_CONFIG_HOME:-~/.config}/<identifier>. A relative XDG value is ignored, as the
// XDG rules say.
std::expected<std::filesystem::path, std::string> data_dir_for(std::string_view identifier);
std::expected<std::filesystem::path, std::string> cache_dir_for(std::string_view identifier);
std::expected<std::filesystem::path, std::string> config_dir_for(std::string_view identifier);
std::expected<std::filesystem::path, std::string> home_dir();
std::expected<std::filesystem::path, std::string> download_dir();

// The folder that holds the running executable (the application's resources sit beside it).
std::expected<std::filesystem::path, std::string> executable_dir();

} // namespace ws

namespace ws {

// Moves what an earlier build kept in `previous` into `current`: every entry that `current`
// does not have yet (an entry it has already stays where it is). `previous` goes when that
// leaves it empty. Used once at start so the web view's stored data follows it to the
// application's own folders.
void move_folder_entries(const std::filesystem::path& previous, const std::filesystem::path& current);

} // namespace ws
