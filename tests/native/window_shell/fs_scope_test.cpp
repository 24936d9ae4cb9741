/*
 * Tests FsScope, which decides whether a path may be accessed, using patterns expanded from named
 * folders and exact paths granted a given kind of access.
 */
#include <window_shell/fs_scope.hpp>

#include "support/fake_app.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using vornelda::testing::TempDir;

TEST(FsScope, TheCacheFolderAndWhatIsBelowItOnly) {
    TempDir root;
    const auto cache = root.path() / "cache" / "com.vornelda.desktop.beta";
    const auto home = root.path() / "home";
    std::filesystem::create_directories(cache / "pptx");
    std::filesystem::create_directories(home);
    std::ofstream(home / "secret.txt") << "s";
    // Two links inside the cache point into home, so the checks below show that a path is judged
    // by where it leads.
    std::filesystem::create_symlink(home / "secret.txt", cache / "link-out");
    std::filesystem::create_symlink(home, cache / "dir-out");

    // $NOSUCH has no entry in the map, so that pattern cannot be expanded.
    auto scope = ws::FsScope::from_patterns({"$APPCACHE", "$APPCACHE/**", "$NOSUCH/**", "/etc/**"},
                                            {{"$APPCACHE", cache}, {"$HOME", home}});
    struct Case {
        std::filesystem::path path;
        bool allowed;
    };
    // Allowed paths need not exist yet. A sibling whose name only begins with the cache folder's
    // name is refused, as are a path that climbs out with .. and a link that leads outside.
    const Case cases[] = {
        {cache, true},
        {cache / "pptx", true},
        {cache / "pptx" / "desktop-beta-1.pptx", true},   // not there yet: may be written
        {cache / "new" / "deep" / "file.bin", true},
        {cache.string() + "/", true},
        {cache.parent_path(), false},
        {cache.string() + "-other/file", false},
        {cache / ".." / ".." / "home" / "secret.txt", false},
        {cache / "link-out", false},                     // a link that leads outside
        {cache / "dir-out" / "secret.txt", false},
        {home / "secret.txt", false},
        {"/etc/passwd", false},                          // unknown pattern forms are dropped
        {"relative/file", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(scope.is_allowed(c.path), c.allowed) << c.path;
}

TEST(FsScope, PickedPathsAreAllowedExactlyAndForTheirUse) {
    TempDir root;
    ws::FsScope scope;
    const auto saved = root.path() / "Desktop" / "slides.pptx";
    const auto opened = root.path() / "Pictures" / "page.png";
    // allow_exact grants one path with one kind of access, and nothing above or below that path is
    // included.
    scope.allow_exact(saved, ws::FsAccess::read_write);
    scope.allow_exact(opened, ws::FsAccess::read);
    // read_write passes both the write check and the read check.
    EXPECT_TRUE(scope.is_allowed(saved, ws::FsAccess::write));
    EXPECT_TRUE(scope.is_allowed(saved, ws::FsAccess::read));
    EXPECT_FALSE(scope.is_allowed(root.path() / "Desktop" / "other.pptx"));
    EXPECT_FALSE(scope.is_allowed(root.path() / "Desktop"));
    EXPECT_FALSE(scope.is_allowed(saved / "below"));
    EXPECT_TRUE(scope.is_allowed(opened, ws::FsAccess::read));
    EXPECT_FALSE(scope.is_allowed(opened, ws::FsAccess::write));  // picked to be read, not replaced
}

} // namespace
