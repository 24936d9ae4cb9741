/*
 * Works out per-user folders from the XDG variables, falling back to folders below the home
 * directory, and also finds the download folder and the executable's folder. Each lookup returns
 * either a path or an error text. home_dir is the fallback root for every lookup except
 * executable_dir. move_folder_entries carries a folder's contents over to a new location.
 */
#include "window_shell/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace ws {
namespace {

// The variable is used only when set, non-empty and absolute. Otherwise the fallback is joined to
// the home directory: with XDG_DATA_HOME unset and HOME=/home/u, the result is
// /home/u/.local/share.
std::expected<std::filesystem::path, std::string> base_dir(const char* variable, const char* fallback_below_home) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
        std::filesystem::path path(value);
        if (path.is_absolute()) return path;
    }
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    return *home / fallback_below_home;
}

} // namespace

std::expected<std::filesystem::path, std::string> home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::filesystem::path(home);
    // When HOME is unset or empty, the password database entry for the real user id supplies the
    // folder.
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return std::filesystem::path(entry->pw_dir);
    return std::unexpected(std::string("could not determine the home directory"));
}

std::expected<std::filesystem::path, std::string> data_dir_for(std::string_view identifier) {
    auto base = base_dir("XDG_DATA_HOME", ".local/share");
    if (!base) return base;
    return *base / identifier;
}

std::expected<std::filesystem::path, std::string> cache_dir_for(std::string_view identifier) {
    auto base = base_dir("XDG_CACHE_HOME", ".cache");
    if (!base) return base;
    return *base / identifier;
}

std::expected<std::filesystem::path, std::string> config_dir_for(std::string_view identifier) {
    auto base = base_dir("XDG_CONFIG_HOME", ".config");
    if (!base) return base;
    return *base / identifier;
}

std::expected<std::filesystem::path, std::string> download_dir() {
    const char* value = std::getenv("XDG_DOWNLOAD_DIR");
    // Only a value starting with '/' is taken; an empty or relative value falls back to
    // HOME/Downloads.
    if (value != nullptr && *value == '/') return std::filesystem::path(value);
    auto home = home_dir();
    if (!home) return home;
    return *home / "Downloads";
}

std::expected<std::filesystem::path, std::string> executable_dir() {
    std::error_code ec;
    // /proc/self/exe is the Linux link to the running program's file, so its parent is the
    // executable's folder.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("could not locate the executable: " + ec.message());
    return exe.parent_path();
}

} // namespace ws

namespace ws {

// Moves each entry of previous into current, skipping any name that already exists there and
// ignoring failed moves. Afterwards previous is removed, which succeeds only if it ended up empty.
void move_folder_entries(const std::filesystem::path& previous, const std::filesystem::path& current) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Nothing happens when previous is a symlink or not a directory (symlink_status does not
    // follow links), or when both paths name the same folder.
    if (!fs::is_directory(fs::symlink_status(previous, ec)) || fs::equivalent(previous, current, ec)) return;
    fs::create_directories(current, ec);
    if (ec) return;
    std::vector<fs::path> entries;
    // The names are collected first so that moving entries out does not disturb the directory
    // iteration.
    for (const auto& entry : fs::directory_iterator(previous, ec)) entries.push_back(entry.path());
    for (const auto& entry : entries) {
        const fs::path target = current / entry.filename();
        std::error_code exists_ec;
        // symlink_status counts even a dangling link at the target as existing, so it is never
        // replaced.
        if (fs::exists(fs::symlink_status(target, exists_ec))) continue;
        std::error_code move_ec;
        fs::rename(entry, target, move_ec);
    }
    fs::remove(previous, ec);  // only when empty
}

} // namespace ws
