/*
 * Tests list_history_files. It resolves the history folder as get_history_directory does, reads
 * the folder's entries and keeps names ending in .pptx in any ASCII case with at least one
 * character before the dot. It turns each kept entry into a history file record and answers a JSON
 * array sorted newest first. Equal times keep the order the file system lists them in, so
 * listing_order reads that raw order with readdir to build the expected results. Folder errors, an
 * unreadable folder and one broken kept entry each fail the whole call with a single message.
 */
#include "commands/history/history.hpp"

#include "support/fake_app.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vornelda::commands::history;
using vornelda::testing::FakeApp;
using vornelda::testing::TempDir;

namespace {

void write_file(const fs::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
}

void set_mtime_ms(const fs::path& path, long long ms) {
    // Splits milliseconds into seconds and nanoseconds, e.g. 5001 ms gives 5 s and 1000000 ns.
    // AT_SYMLINK_NOFOLLOW would set a link's own time, but only regular files are passed here.
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ms / 1000), (ms % 1000) * 1000000L}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The names in the order the file system itself lists them.
std::vector<std::string> listing_order(const fs::path& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // The . and .. entries are dropped so only the created entries remain.
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return names;
}

std::vector<std::string> names_of(const nlohmann::ordered_json& list) {
    std::vector<std::string> names;
    // Takes each record's name in order, so both order and content can be compared with the
    // expected names.
    for (const auto& item : list) names.push_back(item.at("name").get<std::string>());
    return names;
}

TEST(ListHistoryFiles, FirstCallCreatesTheDefaultFolderAndAnswersEmpty) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    // An absent text and a blank one (a space plus an ideographic space) both fall back to the
    // default folder. The first pass creates it, and the second finds it still empty.
    for (const auto& dir : {std::optional<std::string>{}, std::optional<std::string>{" \u3000"}}) {
        auto list = list_history_files(app, dir);
        ASSERT_TRUE(list.has_value()) << list.error();
        EXPECT_EQ(list->dump(), "[]");
    }
    EXPECT_TRUE(fs::is_directory(tmp.path() / "root" / "data" / "History"));
}

TEST(ListHistoryFiles, KeepsOnlyNamesWithThePptxExtensionInAnyAsciiCase) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    const fs::path dir = tmp.path() / "hist";
    fs::create_directory(dir);
    const struct {
        const char* name;
        bool listed;
    } cases[] = {
        {"Deck.PPTX", true},    {"deck.PpTx", true},   {"deck.pptx", true},    {"..pptx", true},
        {".deck.pptx", true},   {"a.b.pptx", true},    {".pptx", false},       {"deck.ppt", false},
        {"deck.pptm", false},   {"deck.pptxx", false}, {"deck.pptx.tmp", false}, {"deck.pptx.", false},
        {"deck", false},        {"pptx", false},       {"deck.\xC5\xBFptx", false}, // no Unicode folding
    };
    std::set<std::string> expected;
    for (const auto& c : cases) {
        write_file(dir / c.name, "x");
        if (c.listed) expected.insert(c.name);
    }
    // The name alone decides: a folder with a kept name is listed too.
    fs::create_directory(dir / "old.pptx");
    expected.insert("old.pptx");

    auto list = list_history_files(app, dir.string());
    ASSERT_TRUE(list.has_value()) << list.error();
    const auto names = names_of(*list);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    // The size check catches duplicates that the set comparison would hide.
    EXPECT_EQ(names.size(), expected.size());
    for (const auto& item : *list) {
        // Each path is the folder joined with the name, with no doubled separator.
        EXPECT_EQ(item.at("path").get<std::string>(), (dir / item.at("name").get<std::string>()).string());
    }
}

TEST(ListHistoryFiles, NewestFirstAndEqualTimesKeepTheListingOrder) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    const fs::path dir = tmp.path() / "hist";
    fs::create_directory(dir);
    // Many equal times among others, more than a small-list sort handles by insertion, and
    // sizes and names that run against the time order, so only `modified` may decide.
    std::map<std::string, long long> times = {{"j.pptx", 1700000000000}, {"f.pptx", 0}, {"g.pptx", 0}};
    // For n0 to n39, i divisible by 3 gives 5000 and any other i gives 5000 + i % 2. So n3 and n4
    // get 5000 and n5 gets 5001. With f and g at 0 and j newest, this makes three tied groups.
    for (int i = 0; i < 40; ++i) times["n" + std::to_string(i) + ".pptx"] = 5000 + (i % 3 == 0 ? 0 : i % 2);
    int size = 100;
    for (const auto& [name, ms] : times) {
        // Sizes shrink along the map's alphabetical order, so sorting by size would give a
        // different order. j.pptx is the third name and gets 98.
        write_file(dir / name, std::string(static_cast<std::size_t>(size--), 'x'));
        set_mtime_ms(dir / name, ms);
    }
    // The raw directory order, stably sorted by descending time, fixes exactly how ties must come
    // out.
    std::vector<std::string> expected = listing_order(dir);
    std::stable_sort(expected.begin(), expected.end(),
                     [&](const std::string& a, const std::string& b) { return times.at(a) > times.at(b); });

    // The trailing separator must not change the reported paths, as the first record's path shows.
    auto list = list_history_files(app, dir.string() + "/");
    ASSERT_TRUE(list.has_value()) << list.error();
    EXPECT_EQ(names_of(*list), expected);
    ASSERT_FALSE(list->empty());
    EXPECT_EQ((*list)[0].dump(), "{\"name\":\"j.pptx\",\"path\":\"" + dir.string() +
                                     "/j.pptx\",\"size\":" + std::to_string(100 - 2) + ",\"modified\":1700000000000}");
}

TEST(ListHistoryFiles, NameThatIsNotValidUtf8IsListedLossily) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    const fs::path dir = tmp.path() / "hist";
    fs::create_directory(dir);
    write_file(dir / std::string("d\xFF\xFE" "ck.pptx"), "abcd");

    auto list = list_history_files(app, dir.string());
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_EQ(list->size(), 1u);
    // As for a single record, the invalid name becomes slides.pptx while the path is converted
    // lossily.
    EXPECT_EQ((*list)[0].at("name"), "slides.pptx");
    EXPECT_EQ((*list)[0].at("path"), dir.string() + "/d\uFFFD\uFFFDck.pptx");
    EXPECT_EQ((*list)[0].at("size"), 4);
    EXPECT_NO_THROW((void)list->dump());
}

TEST(ListHistoryFiles, LinksAreFollowedAndOneBrokenKeptEntryFailsTheWholeListing) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    const fs::path dir = tmp.path() / "hist";
    fs::create_directory(dir);
    write_file(tmp.path() / "target", "123");
    fs::create_symlink(tmp.path() / "target", dir / "link.pptx");
    fs::create_symlink(tmp.path() / "nowhere", dir / "ignored.tmp"); // not kept: never examined

    auto list = list_history_files(app, dir.string());
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_EQ(list->size(), 1u);
    // The link is listed under its own name with the target's size.
    EXPECT_EQ((*list)[0].at("name"), "link.pptx");
    EXPECT_EQ((*list)[0].at("size"), 3);

    fs::create_symlink(tmp.path() / "nowhere", dir / "broken.pptx");
    // One kept entry that cannot be inspected fails the entire listing, with no partial result.
    auto failed = list_history_files(app, dir.string());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(),
              "Unable to inspect history file " + (dir / "broken.pptx").string() + ": No such file or directory (os error 2)");
}

TEST(ListHistoryFiles, FolderErrorsArePassedOn) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    write_file(tmp.path() / "file", "x");
    auto blocked = list_history_files(app, (tmp.path() / "file").string());
    ASSERT_FALSE(blocked.has_value());
    // A file where the folder belongs and a failing data-folder lookup give the same errors
    // get_history_directory gives, passed on unchanged.
    EXPECT_EQ(blocked.error(),
              "Unable to create history directory " + (tmp.path() / "file").string() + ": File exists (os error 17)");

    app.fail_data_dir("unknown path");
    auto unresolved = list_history_files(app, std::nullopt);
    ASSERT_FALSE(unresolved.has_value());
    EXPECT_EQ(unresolved.error(), "Unable to resolve app data directory: unknown path");
}

TEST(ListHistoryFiles, FolderThatCannotBeOpenedForListingIsReported) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    const fs::path dir = tmp.path() / "hist";

    // With every descriptor in use the folder exists but cannot be opened for listing (a
    // permission test would not hold here, as the tests may run as root).
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    rlimit limited = previous;
    // Lowers the soft limit to at most 64 so the loop below runs out of descriptors quickly. The
    // hard limit is kept, so the previous value can be restored.
    limited.rlim_cur = std::min<rlim_t>(previous.rlim_cur, 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limited), 0);
    std::vector<int> held;
    // Opens /dev/null until open fails, leaving no descriptor free.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    // errno is captured right after the failing open, before another call can change it. It is
    // asserted only after the limit is restored, so a failed assertion cannot leave the process
    // without descriptors.
    const int exhausted = errno;
    // The leading space is trimmed and the folder is created first, so the reported failure comes
    // from opening it for listing, as the message and the later is_directory check show.
    auto list = list_history_files(app, " " + dir.string());
    // Descriptors and the limit are released before any assertion can end the test.
    for (const int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &previous);

    ASSERT_EQ(exhausted, EMFILE);
    ASSERT_FALSE(list.has_value()) << list->dump();
    EXPECT_EQ(list.error(), "Unable to read history directory " + dir.string() + ": Too many open files (os error 24)");
    EXPECT_TRUE(fs::is_directory(dir));
}

} // namespace
