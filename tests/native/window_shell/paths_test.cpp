#include <window_shell/paths.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(AppPaths, XdgFoldersFollowedByTheIdentifier) {
    ScopedEnv home("HOME", "/home/u");
    struct Case {
        std::optional<std::string> data, cache, config;
        const char* want_data;
        const char* want_cache;
        const char* want_config;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "/home/u/.local/share/id", "/home/u/.cache/id", "/home/u/.config/id"},
        {"/x/data", "/x/cache", "/x/config", "/x/data/id", "/x/cache/id", "/x/config/id"},
        {"", "", "", "/home/u/.local/share/id", "/home/u/.cache/id", "/home/u/.config/id"},
        // A relative value is not a base directory and is ignored.
        {"rel/data", "rel/cache", "rel/config", "/home/u/.local/share/id", "/home/u/.cache/id", "/home/u/.config/id"},
    };
    for (const auto& c : cases) {
        ScopedEnv data("XDG_DATA_HOME", c.data);
        ScopedEnv cache("XDG_CACHE_HOME", c.cache);
        ScopedEnv config("XDG_CONFIG_HOME", c.config);
        EXPECT_EQ(ws::data_dir_for("id").value(), c.want_data);
        EXPECT_EQ(ws::cache_dir_for("id").value(), c.want_cache);
        EXPECT_EQ(ws::config_dir_for("id").value(), c.want_config);
    }
}

TEST(AppPaths, TheResourceFolderHoldsTheRunningExecutable) {
    auto dir = ws::executable_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(std::filesystem::exists(*dir / "window_shell_tests"));
}

} // namespace
