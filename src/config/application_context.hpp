#pragma once

#include <window_shell/assets.hpp>
#include <window_shell/context.hpp>

#include <set>
#include <string>
#include <vector>

namespace vornelda::config {

// The application's version: compared by the updater with the feed's, and printed for the
// version probe that the updater runs on a new build.
inline constexpr const char* app_version = "1.0.0";

// The application's fixed configuration with the packaged web UI, as the shell runs it.
ws::Context generate_context(ws::AssetRecord assets);

// The plugin commands the main window's pages may call ("plugin:{plugin}|{command}"): those
// the web UI uses and no others. The application's own commands are always callable.
std::set<std::string> main_window_permissions();

// Where the file-system plugin may reach: the application's cache folder. Paths the user
// picks in a dialog are added while the application runs.
std::vector<std::string> fs_scope_patterns();

// The pages' Content-Security-Policy directives (script hashes are added by the shell).
std::vector<std::pair<std::string, std::string>> content_security_policy();

// The update feed's address: https://{host}/vornelda/desktop-beta/latest.json.
std::string update_feed_url();

// A 32 × 32 RGBA window icon (4,096 bytes).
ws::WindowIcon default_window_icon();

} // namespace vornelda::config
