#pragma once

#include <window_shell/assets.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ws {

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool drag_drop_enabled = true;  // false: drops go to the page's own DOM events
    // false: the web view paints only what changed, on the CPU, and never composites its layers
    // with GL. Where GL is a software rasteriser (no GPU, a virtual display) compositing redraws
    // the whole view for every frame of an animation.
    bool accelerated_compositing = true;
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// What a window's pages may call: plugin commands written "plugin:{plugin}|{command}",
// granted to one window label and only to pages of the application's own origin.
struct Permissions {
    std::string window_label = "main";
    std::set<std::string> commands;
    bool allows(std::string_view window_label_of_call, std::string_view command) const {
        return window_label_of_call == window_label && commands.contains(std::string(command));
    }
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    WindowConfig window;
    std::string dev_url;        // loaded instead of the packaged UI in development builds
    bool development = false;
    nlohmann::json plugins = nlohmann::json::object();
    // Content-Security-Policy directives in order; the packaged scripts' hashes are added to
    // "script-src" when the page is served. Empty: no policy.
    std::vector<std::pair<std::string, std::string>> csp;
};

// Everything the shell needs to run the application, fixed at build time.
struct Context {
    AppConfig config;
    AssetRecord assets;
    WindowIcon window_icon;
    PackageInfo package;
    Permissions permissions;
    std::vector<std::string> fs_scope;  // "$APPCACHE", "$APPCACHE/**", …
};

// The policy header value for a page: the configured directives, with the script hashes
// appended to script-src.
std::string content_security_policy(const AppConfig& config, const std::vector<std::string>& script_hashes);

} // namespace ws
