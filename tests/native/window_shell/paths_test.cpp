/*
 * Tests the application folder helpers: the XDG data, cache and config folders, the executable's
 * folder, and moving entries from an earlier folder into the application's own. ScopedEnv pins
 * HOME and the XDG variables for each case, so the results do not depend on the environment of the
 * machine running the tests. The move test works inside a fresh mkdtemp folder that it removes at
 * the end.
 */
#include <window_shell/paths.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace {

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
public:
    // Saves any previous value before changing it; an empty optional unsets the variable, which is
    // not the same as setting it to an empty string.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // Restores in the destructor, so nested ScopedEnv objects unwind in reverse order and the
    // environment ends as it was found.
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept; every caller passes a string literal, which stays valid for the
    // object's lifetime.
    const char* name_;
    std::optional<std::string> old_;
};

// Unset, empty and relative values all fall back to the HOME-based default; only an absolute value
// is used, with the identifier appended, e.g. XDG_CACHE_HOME=/x/cache gives /x/cache/id.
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
        // Declared inside the loop, so each case's variables are restored before the next case
        // sets its own.
        ScopedEnv data("XDG_DATA_HOME", c.data);
        ScopedEnv cache("XDG_CACHE_HOME", c.cache);
        ScopedEnv config("XDG_CONFIG_HOME", c.config);
        EXPECT_EQ(ws::data_dir_for("id").value(), c.want_data);
        EXPECT_EQ(ws::cache_dir_for("id").value(), c.want_cache);
        EXPECT_EQ(ws::config_dir_for("id").value(), c.want_config);
    }
}

// The folder must contain the test binary itself, so the helper resolves the running executable
// rather than the working directory.
TEST(AppPaths, TheResourceFolderHoldsTheRunningExecutable) {
    auto dir = ws::executable_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(std::filesystem::exists(*dir / "window_shell_tests"));
}

// Entries missing from the destination are moved across. For a clashing entry the destination's
// copy is kept and the source's stays put. A source the move empties is removed, and a missing
// source does nothing.
TEST(AppPaths, AnEarlierFolderMovesIntoTheApplicationsOwn) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "vornelda-paths-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so pattern must be a writable buffer; the returned
    // pointer names the created folder.
    const fs::path root = ::mkdtemp(pattern.data());
    auto write = [](const fs::path& path, const char* text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    };
    auto read = [](const fs::path& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const fs::path previous = root / "vornelda-desktop-beta";
    const fs::path current = root / "com.vornelda.desktop.beta";
    write(previous / "localstorage" / "vornelda_localhost_0.localstorage", "theme=dark");
    write(previous / "History" / "kept.txt", "old");
    write(current / "History" / "kept.txt", "new");

    ws::move_folder_entries(previous, current);
    EXPECT_EQ(read(current / "localstorage" / "vornelda_localhost_0.localstorage"), "theme=dark");
    // What the application's folder already has wins; the earlier copy stays where it was.
    EXPECT_EQ(read(current / "History" / "kept.txt"), "new");
    EXPECT_EQ(read(previous / "History" / "kept.txt"), "old");
    // localstorage left the source entirely, because the destination had nothing of that name.
    EXPECT_FALSE(fs::exists(previous / "localstorage"));

    fs::remove_all(previous / "History");
    write(previous / "storage" / "x", "y");
    ws::move_folder_entries(previous, current);
    // With History deleted, storage is the only entry; moving it empties previous, which is then
    // removed as well.
    EXPECT_FALSE(fs::exists(previous));  // emptied, so gone
    EXPECT_EQ(read(current / "storage" / "x"), "y");

    ws::move_folder_entries(root / "absent", current);  // nothing to move: nothing happens
    EXPECT_TRUE(fs::is_directory(current / "localstorage"));
    fs::remove_all(root);
}

} // namespace
