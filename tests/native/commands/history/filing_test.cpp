/*
 * Tests how generated presentations are filed into a history folder and listed from it. Each case
 * builds a throwaway app root in a temporary folder and places sources under its cache/pptx
 * folder. It then checks the resulting names, contents, permissions and exact error texts. The
 * cases fix the naming scheme vornelda-{kind}-{epoch ms}[-n].pptx and which refusals happen before
 * the destination folder is made. They also check that copies are written under a hidden working
 * name and that stale working names are swept when the folder is listed or filed into.
 */
#include "commands/history/filing.hpp"
#include "commands/history/history.hpp"

#include "support/fake_app.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace vornelda::commands::history;
using vornelda::testing::FakeApp;
using vornelda::testing::TempDir;

namespace {

// A fixed clock at 1700000000123 ms since the epoch. Every expected name carries this number, and
// its last three digits show that names use whole milliseconds.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));

// Binary mode writes every byte unchanged, so sizes compare exactly.
void write_file(const fs::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
}

// Reads the whole file through its stream buffer in binary mode, so copies compare byte for byte.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Where the presentation writer leaves its output: the only place filing copies from.
fs::path produced_path(const FakeApp& app, const std::string& name) {
    // The folder is created on each call, so a test can place any number of sources without a
    // setup step.
    const fs::path folder = app.root() / "cache" / "pptx";
    fs::create_directories(folder);
    return folder / name;
}

// Hidden names are included and the list is sorted, so a whole folder compares as one vector
// regardless of directory order.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Only ASCII letters, digits, hyphen and underscore survive. Everything else is dropped, not
// replaced: whitespace, dots, slashes, backslashes, NUL and non-ASCII bytes. An empty result
// becomes "slides". Examples: "a/b.c" gives "abc", and "..." gives "" and then "slides". "Café"
// keeps "Caf", while an all-Cyrillic or full-width name falls back to "slides". No length cap
// applies here: 300 k's pass through whole.
TEST(SanitizeSourceKind, KeepsAsciiLettersDigitsHyphenAndUnderscore) {
    const struct {
        std::string kind;
        std::string expected;
    } cases[] = {
        {"pdf", "pdf"},
        {"images", "images"},
        {"PDF", "PDF"},
        {" pdf ", "pdf"},
        {"my slides\t\n", "myslides"},
        {"../pdf", "pdf"},
        {"a/b.c", "abc"},
        {"a\\b", "ab"},
        {"-", "-"},
        {"scan_v2-final", "scan_v2-final"},
        {"Caf\u00e9", "Caf"},
        {"\u0444\u0430\u0439\u043b", "slides"},
        {"\uFF11\uFF12", "slides"},
        {"...", "slides"},
        {"   ", "slides"},
        {"", "slides"},
        {std::string("a\0b", 3), "ab"},
        {std::string(300, 'k'), std::string(300, 'k')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(sanitize_source_kind(c.kind), c.expected);
    }
}

// The destination folder is given with spaces around it, which must be trimmed, and it does not
// exist yet, so filing creates it. Mode 0754 shows that the copy keeps the source's permissions.
// The source is read back to show it was copied, not moved.
TEST(SaveHistoryFile, FilesACopyAndDescribesIt) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    const fs::path source = produced_path(app, "desktop-beta-1.pptx");
    const std::string contents = std::string("PK\x03\x04", 4) + std::string(100000, 'z');
    write_file(source, contents);
    fs::permissions(source, fs::perms(0754));
    const fs::path dir = tmp.path() / "hist";

    // Filing takes the clock as an argument, so the name is fixed by kNow.
    auto filed = file_into_history(app, source.string(), " " + dir.string() + " ", "pdf", kNow);
    ASSERT_TRUE(filed.has_value()) << filed.error();
    // The name joins the sanitised kind, the epoch milliseconds and the .pptx extension.
    const fs::path copy = dir / "vornelda-pdf-1700000000123.pptx";
    EXPECT_EQ(filed->name, "vornelda-pdf-1700000000123.pptx");
    EXPECT_EQ(filed->path, copy.string());
    EXPECT_EQ(filed->size, contents.size());
    EXPECT_GT(static_cast<unsigned long long>(filed->modified), 0u);
    EXPECT_EQ(read_file(copy), contents);
    EXPECT_EQ(read_file(source), contents);
    EXPECT_EQ(fs::status(copy).permissions(), fs::perms(0754));
}

// The command form takes no clock and is given std::nullopt for the folder. It therefore uses the
// current time and data/History under the app root. It answers with JSON whose keys come in the
// order name, path, size, modified.
TEST(SaveHistoryFile, CommandUsesTheClockAndTheDefaultFolder) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    const fs::path source = produced_path(app, "made.pptx");
    write_file(source, "deck");
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();

    auto filed = save_history_file(app, source.string(), std::nullopt, "images");
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(filed.has_value()) << filed.error();
    const std::string name = filed->at("name");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(vornelda-images-(\d+)\.pptx)"))) << name;
    // Whole milliseconds: seconds or microseconds would fall outside the window.
    EXPECT_GE(std::stoll(m[1]), before);
    EXPECT_LE(std::stoll(m[1]), after);
    // The default folder data/History sits under the app root.
    const fs::path copy = tmp.path() / "root" / "data" / "History" / name;
    EXPECT_EQ(filed->at("path"), copy.string());
    EXPECT_EQ(read_file(copy), "deck");
    std::vector<std::string> order;
    for (const auto& item : filed->items()) order.push_back(item.key());
    EXPECT_EQ(order, (std::vector<std::string>{"name", "path", "size", "modified"}));
}

// Each case plants entries at the base name or at numbered names. The first free slot is then
// expected, counting from the unnumbered name: "", -1, -2, and so on. A gap is reused: base and -2
// taken gives -1. Numbered names alone leave the base free. Any entry counts as taken, including a
// folder and a link whose target does not exist.
TEST(SaveHistoryFile, TakenNamesMoveToTheFirstFreeNumber) {
    enum class Entry { File, Folder, DanglingLink };
    const struct {
        const char* label;
        std::vector<std::string> taken; // suffixes: "" is the unnumbered name
        Entry entry;
        std::string expected;
    } cases[] = {
        {"nothing taken", {}, Entry::File, ""},
        {"base taken", {""}, Entry::File, "-1"},
        {"base and -1 taken", {"", "-1"}, Entry::File, "-2"},
        {"base and -2 taken, -1 free", {"", "-2"}, Entry::File, "-1"},
        {"only numbered names taken", {"-1", "-2"}, Entry::File, ""},
        {"a folder takes its name", {""}, Entry::Folder, "-1"},
        {"a link pointing nowhere takes its name", {"", "-1"}, Entry::DanglingLink, "-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        FakeApp app(tmp.path() / "root");
        const fs::path source = produced_path(app, "src.pptx");
        write_file(source, "new");
        const fs::path dir = tmp.path() / "hist";
        fs::create_directory(dir);
        // Every suffix in a case gets the same kind of entry.
        for (const auto& suffix : c.taken) {
            const fs::path at = dir / ("vornelda-pdf-1700000000123" + suffix + ".pptx");
            if (c.entry == Entry::File) write_file(at, "old");
            if (c.entry == Entry::Folder) fs::create_directory(at);
            // The link's target is never created, so a write through the link would make it
            // appear.
            if (c.entry == Entry::DanglingLink) fs::create_symlink(tmp.path() / ("gone" + suffix), at);
        }

        auto filed = file_into_history(app, source.string(), dir.string(), "pdf", kNow);
        ASSERT_TRUE(filed.has_value()) << filed.error();
        EXPECT_EQ(filed->name, "vornelda-pdf-1700000000123" + c.expected + ".pptx");
        EXPECT_EQ(read_file(dir / filed->name), "new");
        for (const auto& suffix : c.taken) {
            const fs::path at = dir / ("vornelda-pdf-1700000000123" + suffix + ".pptx");
            if (c.entry == Entry::File) {
                EXPECT_EQ(read_file(at), "old");
            }
            // Nothing may be written through a link that points out of the folder.
            if (c.entry == Entry::DanglingLink) {
                EXPECT_FALSE(fs::exists(tmp.path() / ("gone" + suffix)));
            }
        }
    }
}

// 24 threads file different sources at the same instant into one folder. Each must get a distinct
// name holding its own contents, and together they must take the base name and -1 through -23 with
// no gap.
TEST(SaveHistoryFile, FilingsInTheSameMillisecondNeverOverwriteEachOther) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    const fs::path dir = tmp.path() / "hist";
    constexpr int kFilings = 24;
    std::vector<fs::path> sources;
    for (int i = 0; i < kFilings; ++i) {
        sources.push_back(produced_path(app, "src" + std::to_string(i)));
        // Contents differ by their leading number and letter, so a copy landing under another
        // thread's name would be caught.
        write_file(sources.back(), std::to_string(i) + std::string(50000, 'a' + i % 26));
    }

    // Each slot starts as an error, so a thread that never wrote its result fails the check.
    std::vector<std::expected<HistoryFile, std::string>> results(kFilings, std::unexpected(std::string("not run")));
    std::vector<std::thread> threads;
    for (int i = 0; i < kFilings; ++i)
        threads.emplace_back([&, i] { results[i] = file_into_history(app, sources[i].string(), dir.string(), "images", kNow); });
    for (auto& t : threads) t.join();

    std::set<std::string> names;
    for (int i = 0; i < kFilings; ++i) {
        ASSERT_TRUE(results[i].has_value()) << results[i].error();
        names.insert(results[i]->name);
        EXPECT_EQ(read_file(dir / results[i]->name), read_file(sources[i])) << results[i]->name;
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kFilings));
    std::set<std::string> expected = {"vornelda-images-1700000000123.pptx"};
    for (int n = 1; n < kFilings; ++n) expected.insert("vornelda-images-1700000000123-" + std::to_string(n) + ".pptx");
    EXPECT_EQ(names, expected);
}

// Sources inside the cache that cannot be found are reported as not found, with the path quoted as
// given. These are a missing file, a link to nothing, a trailing space and a NUL followed by more
// text. The path is neither trimmed nor cut at the NUL. No default data folder is created.
TEST(SaveHistoryFile, MissingSourceFailsBeforeTheFolderIsMade) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    write_file(produced_path(app, "real.pptx"), "x");
    fs::create_symlink(tmp.path() / "nowhere", produced_path(app, "dangling.pptx"));
    const std::string cases[] = {
        produced_path(app, "missing.pptx").string(),
        produced_path(app, "dangling.pptx").string(),
        produced_path(app, "real.pptx").string() + " ",
        produced_path(app, "real.pptx").string() + std::string("\0x", 2),
    };
    for (const auto& source : cases) {
        SCOPED_TRACE(source);
        auto filed = file_into_history(app, source, std::nullopt, "pdf", kNow);
        ASSERT_FALSE(filed.has_value());
        EXPECT_EQ(filed.error(), "Generated file not found: " + source);
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "root" / "data"));
}

// Outside the cache, every source gets the same refusal whether or not it exists, so the error
// reveals nothing about other files. Relative names are tried from a working directory where
// real.pptx does exist. Paths that climb out of the cache with .. count as outside, and the empty
// string is refused the same way.
TEST(SaveHistoryFile, APathOutsideTheCacheNeverLearnsWhetherItExists) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    write_file(tmp.path() / "real.pptx", "x");
    fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling.pptx");
    const fs::path cache = produced_path(app, "x").parent_path();
    // Pairs that differ only in whether something is there.
    const std::string cases[] = {
        (tmp.path() / "real.pptx").string(),
        (tmp.path() / "missing.pptx").string(),
        (tmp.path() / "dangling.pptx").string(),
        "/etc/passwd",
        "/etc/no-such-file",
        (cache / ".." / ".." / ".." / "real.pptx").string(),
        (cache / ".." / ".." / ".." / "missing.pptx").string(),
        "real.pptx",
        "missing.pptx",
        "",
    };
    // The working directory is process-wide, so it is restored after the loop.
    const auto previous = fs::current_path();
    fs::current_path(tmp.path());
    for (const auto& source : cases) {
        SCOPED_TRACE(source);
        auto filed = file_into_history(app, source, std::nullopt, "pdf", kNow);
        ASSERT_FALSE(filed.has_value());
        EXPECT_EQ(filed.error(), "Only presentations in the app's cache folder can be filed: " + source);
    }
    fs::current_path(previous);
    EXPECT_FALSE(fs::exists(tmp.path() / "root" / "data"));
}

// Failures after the folder is made read "Unable to save history file {destination}: {cause}",
// where the destination is the first candidate name. The folder is left empty. Two triggers are
// used: a folder as source, and a 300-character kind whose file name passes the usual 255-byte
// limit (error 36).
TEST(SaveHistoryFile, CopyFailuresNameTheDestinationAndLeaveNoFile) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    const fs::path dir = tmp.path() / "hist";
    const fs::path folder_source = produced_path(app, "folder-source");
    fs::create_directory(folder_source);
    const fs::path source = produced_path(app, "src.pptx");
    write_file(source, "x");
    const struct {
        const char* label;
        std::string source;
        std::string kind;
        std::string cause;
    } cases[] = {
        {"a folder as source", folder_source.string(), "pdf", "the source is not a regular file"},
        {"a name longer than the file system allows", source.string(), std::string(300, 'k'),
         "File name too long (os error 36)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto filed = file_into_history(app, c.source, dir.string(), c.kind, kNow);
        ASSERT_FALSE(filed.has_value());
        EXPECT_EQ(filed.error(), "Unable to save history file " + (dir / ("vornelda-" + c.kind + "-1700000000123.pptx")).string() +
                                     ": " + c.cause);
        EXPECT_TRUE(fs::is_directory(dir));
        EXPECT_TRUE(entries(dir).empty());
    }
}

// With SIGXFSZ ignored, writing past RLIMIT_FSIZE fails with error 27 instead of killing the
// process. The 512 KiB copy stops at 100 KiB. Both the limit and the handler are restored before
// any assertion.
TEST(SaveHistoryFile, PartialCopyIsRemovedWhenWritingFails) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    const fs::path dir = tmp.path() / "hist";
    const fs::path source = produced_path(app, "big.pptx");
    write_file(source, std::string(512 * 1024, 'b'));
    fs::create_directory(dir);

    // A file-size limit makes the write fail half-way, as a full disk would.
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    auto* previous_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    limited.rlim_cur = 100 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto filed = file_into_history(app, source.string(), dir.string(), "pdf", kNow);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::signal(SIGXFSZ, previous_handler);

    ASSERT_FALSE(filed.has_value());
    EXPECT_EQ(filed.error(), "Unable to save history file " + (dir / "vornelda-pdf-1700000000123.pptx").string() +
                                 ": File too large (os error 27)");
    EXPECT_TRUE(entries(dir).empty());
    EXPECT_EQ(fs::file_size(source), 512u * 1024u);
}

// The forked child keeps the default action for SIGXFSZ, which terminates the process, so the copy
// stops with no cleanup code run. The child would leave through _exit, so no teardown runs twice.
TEST(SaveHistoryFile, AFilingKilledMidCopyLeavesNothingListed) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    const fs::path dir = tmp.path() / "hist";
    const fs::path source = produced_path(app, "big.pptx");
    write_file(source, std::string(512 * 1024, 'b'));
    fs::create_directory(dir);

    // The app dies half-way through the copy: a file-size limit whose signal kills the process
    // as soon as the copy grows past it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_DFL);
        rlimit limited{};
        ::getrlimit(RLIMIT_FSIZE, &limited);
        limited.rlim_cur = 100 * 1024;
        ::setrlimit(RLIMIT_FSIZE, &limited);
        (void)file_into_history(app, source.string(), dir.string(), "pdf", kNow);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Only death by SIGXFSZ proves the copy was cut mid-write.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the filing was not cut off: " << status;

    // The cut-off copy is there, under a hidden working name that no listing shows.
    const auto left = entries(dir);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(".")) << left[0];
    // Listing skips the hidden working name. A working copy younger than an hour is not swept.
    auto listed = list_history_files(app, dir.string());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(listed->dump(), "[]");
    // Young, it might still be a filing under way: it stays.
    EXPECT_EQ(entries(dir), left);

    // The next filing is complete and listed alone.
    auto filed = file_into_history(app, source.string(), dir.string(), "pdf", kNow);
    ASSERT_TRUE(filed.has_value()) << filed.error();
    // The cut-off working copy does not hold the base name, so the next filing still gets it, with
    // the full size.
    EXPECT_EQ(filed->name, "vornelda-pdf-1700000000123.pptx");
    EXPECT_EQ(filed->size, 512u * 1024u);
    listed = list_history_files(app, dir.string());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).at("name"), "vornelda-pdf-1700000000123.pptx");
}

// Sweeping removes only regular files whose names start exactly with .vornelda-filing- and that
// are older than one hour. Folders, links, other hidden names and a near-miss prefix stay. A link
// is judged by its own time, and its target is untouched. Ages of 1.05 h and 0.9 h bracket the
// hour: the first is removed, the second kept.
TEST(SaveHistoryFile, WorkingCopiesLeftForAnHourGoWhenTheFolderIsListedOrFiledInto) {
    const auto hours_ago = [](double hours) {
        return fs::file_time_type::clock::now() -
               std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::duration<double, std::ratio<3600>>(hours));
    };
    for (const bool by_filing : {false, true}) {
        SCOPED_TRACE(by_filing ? "filed into" : "listed");
        TempDir tmp;
        FakeApp app(tmp.path() / "root");
        const fs::path dir = tmp.path() / "hist";
        fs::create_directory(dir);
        const fs::path source = produced_path(app, "src.pptx");
        write_file(source, "x");
        write_file(tmp.path() / "outside", "not ours");
        // Planted as killed filings leave them, and things of similar names that are not ours.
        for (const char* name : {".vornelda-filing-old001", ".vornelda-filing-old002", ".vornelda-filing-young1",
                                 ".vornelda-filingXold", ".other-old", "vornelda-filing-old.pptx"})
            write_file(dir / name, "partial");
        fs::create_directory(dir / ".vornelda-filing-folder");
        fs::create_symlink(tmp.path() / "outside", dir / ".vornelda-filing-link");
        for (const char* name : {".vornelda-filing-old001", ".vornelda-filingXold", ".other-old",
                                 "vornelda-filing-old.pptx", ".vornelda-filing-folder"})
            fs::last_write_time(dir / name, hours_ago(2));
        // utimensat with AT_SYMLINK_NOFOLLOW sets the link's own modification time two hours back,
        // and UTIME_OMIT keeps its access time. fs::last_write_time would follow the link instead.
        const timespec link_times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 7200, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / ".vornelda-filing-link").c_str(), link_times, AT_SYMLINK_NOFOLLOW), 0);
        fs::last_write_time(dir / ".vornelda-filing-old002", hours_ago(1.05));
        fs::last_write_time(dir / ".vornelda-filing-young1", hours_ago(0.9));

        // Both listing and filing must trigger the same sweep.
        if (by_filing) ASSERT_TRUE(file_into_history(app, source.string(), dir.string(), "pdf", kNow).has_value());
        else ASSERT_TRUE(list_history_files(app, dir.string()).has_value());

        std::vector<std::string> expected = {".other-old", ".vornelda-filing-folder", ".vornelda-filing-link",
                                             ".vornelda-filing-young1", ".vornelda-filingXold",
                                             "vornelda-filing-old.pptx"};
        // A filing adds its own copy to the entries left after the sweep.
        if (by_filing) expected.push_back("vornelda-pdf-1700000000123.pptx");
        EXPECT_EQ(entries(dir), expected);
        EXPECT_EQ(read_file(tmp.path() / "outside"), "not ours");
    }
}

// Confinement is judged on the resolved path. These are all refused: a link in the cache leading
// out, a path through a linked folder, .. segments, /proc, and the cache folder above pptx.
// Nothing is made, not even the destination folder.
TEST(SaveHistoryFile, OnlyFilesInTheCacheFolderAreFiled) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    const fs::path dir = tmp.path() / "hist";
    const fs::path secret = tmp.path() / "secret.txt";
    write_file(secret, "private");
    fs::create_symlink(secret, produced_path(app, "leads-out.pptx"));
    fs::create_symlink(tmp.path(), produced_path(app, "folder-out"));
    const std::string cases[] = {
        secret.string(),
        "/proc/self/environ",
        produced_path(app, "leads-out.pptx").string(),
        (produced_path(app, "folder-out") / "secret.txt").string(),
        (app.root() / "cache" / "pptx" / ".." / ".." / ".." / "secret.txt").string(),
        (app.root() / "cache").string(),
    };
    for (const auto& source : cases) {
        SCOPED_TRACE(source);
        auto filed = file_into_history(app, source, dir.string(), "pdf", kNow);
        ASSERT_FALSE(filed.has_value());
        EXPECT_EQ(filed.error(), "Only presentations in the app's cache folder can be filed: " + source);
    }
    // Refused before anything is made: no folder, no copy.
    EXPECT_FALSE(fs::exists(dir));
}

// A clock before the epoch fails only when the name is built, which happens after the default
// folder is made. The folder is left behind, empty.
TEST(SaveHistoryFile, ClockBeforeTheEpochFailsAfterTheFolderIsMade) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    const fs::path source = produced_path(app, "src.pptx");
    write_file(source, "x");
    const auto before_epoch = std::chrono::system_clock::time_point(std::chrono::seconds(-86400));
    auto filed = file_into_history(app, source.string(), std::nullopt, "pdf", before_epoch);
    ASSERT_FALSE(filed.has_value());
    EXPECT_TRUE(filed.error().starts_with("System time error: ")) << filed.error();
    const fs::path dir = tmp.path() / "root" / "data" / "History";
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(entries(dir).empty());
}

// A link inside the cache to a file inside it is accepted, and the copy is a regular file with the
// target's contents. An empty kind names the file "slides".
TEST(SaveHistoryFile, LinkedSourceIsFiledAsAFileOfItsOwn) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    write_file(produced_path(app, "real.pptx"), "contents");
    fs::create_symlink(produced_path(app, "real.pptx"), produced_path(app, "link.pptx"));
    const fs::path dir = tmp.path() / "hist";
    auto filed = file_into_history(app, produced_path(app, "link.pptx").string(), dir.string(), "", kNow);
    ASSERT_TRUE(filed.has_value()) << filed.error();
    EXPECT_EQ(filed->name, "vornelda-slides-1700000000123.pptx");
    EXPECT_FALSE(fs::is_symlink(dir / filed->name));
    EXPECT_EQ(read_file(dir / filed->name), "contents");
}

} // namespace
