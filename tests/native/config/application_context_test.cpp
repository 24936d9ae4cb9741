/*
 * Checks the context that config::generate_context builds from an asset record. It covers the
 * window and identity settings, the updater settings, the command permissions and file-system
 * scope, and the content security policy made from the record's script hashes. context_with_hashes
 * supplies two fixed hashes so each test can see them carried through.
 */
#include "config/application_context.hpp"

#include <gtest/gtest.h>

namespace {

ws::Context context_with_hashes() {
    ws::AssetRecord assets;
    assets.script_hashes = {"'sha256-AAAA'", "'sha256-BBBB'"};
    // The record is moved in; the policy test later reads the hashes back from context.assets.
    return vornelda::config::generate_context(std::move(assets));
}

TEST(ApplicationContext, TheMainWindowAndIdentity) {
    const auto context = context_with_hashes();
    const auto& config = context.config;
    EXPECT_EQ(config.identifier, "com.vornelda.desktop.beta");
    EXPECT_EQ(config.product_name, "Vornelda");
    EXPECT_EQ(config.version, "1.0.0");
    EXPECT_EQ(config.window.label, "main");
    EXPECT_EQ(config.window.title, "Vornelda");
    EXPECT_EQ(config.window.url, "index.html");
    EXPECT_EQ(std::make_pair(config.window.width, config.window.height), std::make_pair(1200, 800));
    EXPECT_EQ(std::make_pair(config.window.min_width, config.window.min_height), std::make_pair(900, 600));
    EXPECT_FALSE(config.window.drag_drop_enabled);
    EXPECT_EQ(config.dev_url, "http://localhost:1422");
    EXPECT_EQ(context.window_icon.rgba.size(), 4096u);
    EXPECT_EQ(context.package.description, "Vornelda Desktop Beta - local PowerPoint conversion");
}

TEST(ApplicationContext, UpdaterSettings) {
    const auto updater = context_with_hashes().config.plugins.at("updater");
    const std::string feed = updater.at("endpoints").at(0);
    EXPECT_TRUE(feed.starts_with("https://"));
    EXPECT_TRUE(feed.ends_with("/vornelda/desktop-beta/latest.json"));
    // Only the key's length is checked, not its contents.
    EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
    EXPECT_EQ(updater.at("windows").at("installMode"), "passive");
}

TEST(ApplicationContext, OnlyTheCommandsTheInterfaceUsesAreGranted) {
    const auto permissions = context_with_hashes().permissions;
    struct Case {
        const char* window;
        const char* command;
        bool allowed;
    };
    // Commands the interface uses are allowed on the main window only. Near relatives, such as
    // updater download or install on their own, or fs remove and read_dir, stay denied, and any
    // other window gets nothing.
    const Case cases[] = {
        {"main", "plugin:updater|check", true},     {"main", "plugin:process|restart", true},
        {"main", "plugin:fs|read_file", true},      {"main", "plugin:fs|write_file", true},
        {"main", "plugin:dialog|save", true},       {"main", "plugin:shell|open", true},
        {"main", "plugin:path|resolve_directory", true},
        {"main", "plugin:updater|download_and_install", true},
        {"main", "plugin:updater|download", false}, {"main", "plugin:updater|install", false},
        {"main", "plugin:window|set_size", false},  {"main", "plugin:store|get", false},
        {"main", "plugin:fs|remove", false},        {"main", "plugin:fs|read_dir", false},
        {"other", "plugin:updater|check", false},
    };
    for (const auto& c : cases) EXPECT_EQ(permissions.allows(c.window, c.command), c.allowed) << c.command;
    // File access is scoped to the $APPCACHE folder and everything beneath it.
    EXPECT_EQ(context_with_hashes().fs_scope, (std::vector<std::string>{"$APPCACHE", "$APPCACHE/**"}));
}

TEST(ApplicationContext, ThePolicyCarriesTheScriptHashes) {
    const auto context = context_with_hashes();
    const auto policy = ws::content_security_policy(context.config, context.assets.script_hashes);
    // The hashes follow 'self' in the order given, and a semicolon closes the directive.
    EXPECT_NE(policy.find("script-src 'self' 'sha256-AAAA' 'sha256-BBBB';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("default-src 'self'"), std::string::npos);
    EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
}

} // namespace
