/*
 * Tests the record that describes one history file, its JSON form, and the lossy UTF-8 helpers
 * from path_text.hpp. history_file_from_path stats the path, following links, and fills name,
 * path, size and modified, which is in milliseconds with times at or before the epoch clamped to
 * zero. history_file_json writes the four keys in a fixed order. write_file and set_mtime prepare
 * files with exact contents and modification times, so every field can be checked exactly.
 */
#include "commands/history/history.hpp"
#include "commands/history/path_text.hpp"

#include "support/fake_app.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace vornelda::commands::history;
using vornelda::testing::TempDir;

namespace {

void write_file(const fs::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
}

void set_mtime(const fs::path& path, long long seconds, long nanoseconds) {
    // The first timespec is the access time, left unchanged by UTIME_OMIT, and the second sets the
    // modification time. Flag 0 follows links, unlike set_mtime_ms in listing_test.cpp.
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(HistoryFileRecord, JsonIsCompactWithKeysInOrderAndStandardEscaping) {
    struct Case {
        const char* label;
        HistoryFile file;
        std::string json;
    };
    const Case cases[] = {
        {"plain", {"deck.pptx", "/h/deck.pptx", 1234, 1700000000123},
         R"({"name":"deck.pptx","path":"/h/deck.pptx","size":1234,"modified":1700000000123})"},
        {"zeros", {"e.pptx", "e.pptx", 0, 0}, R"({"name":"e.pptx","path":"e.pptx","size":0,"modified":0})"},
        {"quote, backslash, controls, DEL and non-ASCII",
         {"a\"b\\c.pptx", "/x\n\t\b\f\r\x01\x1f\x7f/Caf\u00e9.pptx", 18446744073709551615ull, 1},
         "{\"name\":\"a\\\"b\\\\c.pptx\",\"path\":\"/x\\n\\t\\b\\f\\r\\u0001\\u001f\x7f/Caf\u00e9.pptx\","
         "\"size\":18446744073709551615,\"modified\":1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(history_file_json(c.file).dump(), c.json);
    }
}

TEST(HistoryFileRecord, DescribesAFileFromItsStatus) {
    TempDir tmp;
    const fs::path file = tmp.path() / "Deck one.pptx";
    write_file(file, std::string(4321, 'x'));
    set_mtime(file, 1700000000, 1999900); // 1.9999 ms past the second: 1 ms counts

    auto record = history_file_from_path(file);
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(record->name, "Deck one.pptx");
    EXPECT_EQ(record->path, file.string());
    EXPECT_EQ(record->size, 4321u);
    // modified is compared as unsigned __int128. 1700000000 s plus 1999900 ns gives 1700000000000
    // + 1 ms, because the nanoseconds are truncated to whole milliseconds.
    EXPECT_TRUE(record->modified == static_cast<unsigned __int128>(1700000000001ull));
}

TEST(HistoryFileRecord, TimesAtOrBeforeTheEpochGiveZero) {
    TempDir tmp;
    const fs::path file = tmp.path() / "old.pptx";
    write_file(file, "x");
    const struct {
        long long seconds;
        long nanoseconds;
        unsigned long long expected;
    } cases[] = {{0, 0, 0}, {-315619200, 0, 0}, {-1, 999999999, 0}, {0, 1000000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        set_mtime(file, c.seconds, c.nanoseconds);
        auto record = history_file_from_path(file);
        ASSERT_TRUE(record.has_value()) << record.error();
        EXPECT_TRUE(record->modified == c.expected) << static_cast<unsigned long long>(record->modified);
    }
}

TEST(HistoryFileRecord, NamesAndPathsThatAreNotValidUtf8) {
    TempDir tmp;
    // An invalid name is replaced whole; the path shows one U+FFFD per maximal invalid part.
    const fs::path bad = tmp.path() / std::string("deck\xE2\x82-\xFF.pptx");
    write_file(bad, "abc");
    auto record = history_file_from_path(bad);
    ASSERT_TRUE(record.has_value()) << record.error();
    // An invalid final component falls back to slides.pptx, while the path stays readable through
    // lossy conversion. That is why the dump must not throw.
    EXPECT_EQ(record->name, "slides.pptx");
    EXPECT_EQ(record->path, tmp.path().string() + "/deck\uFFFD-\uFFFD.pptx");
    EXPECT_EQ(record->size, 3u);
    EXPECT_NO_THROW((void)history_file_json(*record).dump());
}

TEST(HistoryFileRecord, FinalComponentRules) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "dir.pptx");
    // The name is the final component after trailing separators and a trailing dot are dropped. A
    // trailing .. or the bare root leaves no usable name, so slides.pptx is used. The path is
    // reported unchanged, and a folder is accepted.
    const struct {
        std::string path;
        std::string name;
    } cases[] = {
        {(tmp.path() / "dir.pptx").string(), "dir.pptx"},
        {(tmp.path() / "dir.pptx").string() + "/", "dir.pptx"},
        {(tmp.path() / "dir.pptx").string() + "/.", "dir.pptx"},
        {(tmp.path() / "dir.pptx").string() + "/..", "slides.pptx"},
        {"/", "slides.pptx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto record = history_file_from_path(c.path);
        ASSERT_TRUE(record.has_value()) << record.error();
        EXPECT_EQ(record->name, c.name);
        EXPECT_EQ(record->path, c.path);
    }
}

TEST(HistoryFileRecord, LinksAreFollowed) {
    TempDir tmp;
    const fs::path target = tmp.path() / "target.bin";
    write_file(target, "12345");
    set_mtime(target, 1600000000, 0);
    fs::create_symlink(target, tmp.path() / "link.pptx");
    auto record = history_file_from_path(tmp.path() / "link.pptx");
    ASSERT_TRUE(record.has_value()) << record.error();
    // name and path are the link's own, while size and time come from the target.
    EXPECT_EQ(record->name, "link.pptx");
    EXPECT_EQ(record->path, (tmp.path() / "link.pptx").string());
    EXPECT_EQ(record->size, 5u);
    EXPECT_TRUE(record->modified == 1600000000000ull);

    fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling.pptx");
    // A dangling link cannot be statted through, so the error names the link's path and the system
    // message.
    auto dangling = history_file_from_path(tmp.path() / "dangling.pptx");
    ASSERT_FALSE(dangling.has_value());
    EXPECT_EQ(dangling.error(), "Unable to inspect history file " + (tmp.path() / "dangling.pptx").string() +
                                    ": No such file or directory (os error 2)");
}

TEST(PathText, InvalidSequencesAreReplacedByMaximalSubpart) {
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"plain/\u00e9\u20ac\U0001F600", "plain/\u00e9\u20ac\U0001F600"},
        {"\x80", "\uFFFD"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},                 // overlong lead is invalid alone
        {"\xE2\x82", "\uFFFD"},                       // truncated three-byte sequence: one
        {"\xE2\x82x", "\uFFFDx"},
        {"\xF0\x9F\x98", "\uFFFD"},                   // truncated four-byte sequence: one
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},       // a surrogate: each byte
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"a\xFF\xFE" "b", "a\uFFFD\uFFFD" "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lossy_text(c.bytes), c.text);
        // Text is valid exactly when lossy conversion leaves it unchanged, so the expected
        // validity comes from comparing the two columns.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
    }
}

} // namespace
