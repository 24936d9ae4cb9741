/*
 * Builds the shell's fixed application context from the other config functions: app and
 * main-window settings, package metadata, the embedded assets, window icon, command permissions,
 * file-system scope and Content-Security-Policy. The updater's endpoint and public key go through
 * settings, so VORNELDA_UPDATER_URL and VORNELDA_UPDATER_PUBKEY replace the values compiled in
 * here.
 */
#include "config/application_context.hpp"

#include "settings/settings.hpp"

#ifndef VORNELDA_UPDATER_HOST
#define VORNELDA_UPDATER_HOST "updates.vornelda.invalid"
#endif
#ifndef VORNELDA_UPDATER_PUBKEY
#define VORNELDA_UPDATER_PUBKEY ""
#endif
#ifndef VORNELDA_DEVELOPMENT
// Any nonzero value given at build time marks a development build; only the comparison with 0
// below is used.
#define VORNELDA_DEVELOPMENT 0
#endif

namespace vornelda::config {

std::string update_feed_url() {
    return std::string("https://") + VORNELDA_UPDATER_HOST + "/vornelda/desktop-beta/latest.json";
}

ws::Context generate_context(ws::AssetRecord assets) {
    ws::Context context;

    ws::AppConfig& app = context.config;
    app.product_name = "Vornelda";
    app.version = app_version;
    app.identifier = "com.vornelda.desktop.beta";
    app.window.label = "main";
    app.window.url = "index.html";
    app.window.title = "Vornelda";
    app.window.width = 1200;
    app.window.height = 800;
    app.window.min_width = 900;
    app.window.min_height = 600;
    app.window.drag_drop_enabled = false;
    app.dev_url = "http://localhost:1422";
    app.development = VORNELDA_DEVELOPMENT != 0;
    // The updater gets exactly one endpoint, so an environment override replaces the built-in feed
    // rather than adding a second one.
    app.plugins = {{"updater",
                    {{"endpoints", nlohmann::json::array({settings::updater_feed_url(update_feed_url())})},
                     {"pubkey", settings::updater_pubkey(VORNELDA_UPDATER_PUBKEY)},
                     {"windows", {{"installMode", "passive"}}}}}};
    app.csp = content_security_policy();

    context.package = {"Vornelda", app_version, "Vornelda", "Vornelda Desktop Beta - local PowerPoint conversion",
                       "vornelda-desktop-beta"};
    context.assets = std::move(assets);
    context.window_icon = default_window_icon();
    context.permissions.window_label = "main";
    context.permissions.commands = main_window_permissions();
    context.fs_scope = fs_scope_patterns();
    return context;
}

} // namespace vornelda::config
