/*
 * Tests get_history_directory, which turns an optional folder text into a history folder and
 * creates it. A missing or blank text gives data/History under the FakeApp's data folder. Any
 * other text is trimmed of Unicode White_Space and then used as written. Each case builds its own
 * TempDir and FakeApp, so created folders do not carry over between cases, and InDirectory moves
 * the working directory so relative answers land under the temporary folder. Errors are compared
 * as whole strings that name the folder and the system or data-folder error.
 */
#include "commands/history/history.hpp"

#include "support/fake_app.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace vornelda::commands::history;
using vornelda::testing::FakeApp;
using vornelda::testing::TempDir;

namespace {

// Runs a test body from inside a folder, so that relative history folders land there.
class InDirectory {
public:
    // Saves the current directory before changing it, so the destructor can restore it even when
    // an assertion ends the test body early. The working directory is process-wide, so every
    // relative path in the test resolves against dir while this object lives.
    explicit InDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

// One blank-input case: the label shown by SCOPED_TRACE and the text passed as the chosen folder,
// with nullopt meaning no choice at all.
struct DefaultCase {
    const char* label;
    std::optional<std::string> history_dir;
};

TEST(HistoryDirectory, NoChosenFolderMeansHistoryInTheDataFolder) {
    // Every text here is made only of characters with Unicode White_Space, so trimming leaves
    // nothing and the default applies. The format and joiner characters in
    // RelativeAndUnusualTextsAreUsedAsWritten are not White_Space and are kept.
    const DefaultCase cases[] = {
        {"absent", std::nullopt},
        {"empty", std::string("")},
        {"spaces", std::string("   ")},
        {"tabs and line breaks", std::string("\t\r\n\v\f")},
        {"no-break space and ideographic space", std::string("\u00A0\u3000")},
        {"next line and paragraph separator", std::string("\u0085\u2029\u205F")},
        {"ogham, en quad, hair space, line separator, narrow no-break space",
         std::string("\u1680\u2000\u200A\u2028\u202F")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        FakeApp app(tmp.path() / "root");
        const fs::path expected = tmp.path() / "root" / "data" / "History";
        // Shows the data folder did not exist beforehand, so the later is_directory check proves
        // data and History were created together, parents included.
        ASSERT_FALSE(fs::exists(tmp.path() / "root" / "data"));

        auto answer = get_history_directory(app, c.history_dir);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, expected.string());
        EXPECT_TRUE(fs::is_directory(expected));
    }
}

TEST(HistoryDirectory, ChosenFolderIsStrippedOfWhiteSpaceAndCreatedWithParents) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    const std::string chosen = (tmp.path() / "a" / "b" / "chosen").string();
    // The same path bare, padded with ASCII spaces, and padded with tabs, line breaks and
    // non-ASCII spaces; each must trim back to chosen. The first pass creates a, b and chosen, so
    // later passes also show that an existing folder is accepted.
    const std::string padded[] = {chosen, " " + chosen + " ", "\t\n" + chosen + "\u3000\u00A0", "\u2003" + chosen};
    for (const auto& text : padded) {
        SCOPED_TRACE(text);
        auto answer = get_history_directory(app, text);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, chosen);
        EXPECT_TRUE(fs::is_directory(chosen));
    }
    // A chosen folder never needs the data folder.
    EXPECT_FALSE(fs::exists(tmp.path() / "root" / "data"));
}

TEST(HistoryDirectory, RelativeAndUnusualTextsAreUsedAsWritten) {
    struct Case {
        const char* label;
        std::string text;
        std::string answer;
    };
    const Case cases[] = {
        {"relative with trailing separator", "rel/sub/", "rel/sub/"},
        {"dot components stay", "./x/../y", "./x/../y"},
        {"zero width space is not white space", "\u200B", "\u200B"},
        {"byte order mark is not white space", " \uFEFFbom ", "\uFEFFbom"},
        // Separators that some classifications count as space but Unicode's White_Space does not.
        {"information separators are not white space", "\x1C" "fs\x1F ", "\x1C" "fs\x1F"},
        {"mongolian vowel separator is not white space", "\u180Emvs\u180E", "\u180Emvs\u180E"},
        {"word joiner is not white space", "\u00A0\u2060wj", "\u2060wj"},
        {"tilde is not expanded", "~/hist", "~/hist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        // Declared after tmp, so the original working directory is restored before the temporary
        // folder is removed.
        InDirectory here(tmp.path());
        FakeApp app(tmp.path() / "root");
        auto answer = get_history_directory(app, c.text);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, c.answer);
        // Joining tmp.path() with a relative answer finds the folder because relative answers were
        // resolved against the working directory set above.
        EXPECT_TRUE(fs::is_directory(tmp.path() / c.answer));
        // Twice in a row: same answer, nothing changes.
        auto again = get_history_directory(app, c.text);
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(*again, c.answer);
    }
}

TEST(HistoryDirectory, SymbolicLinkToAFolderIsAccepted) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    fs::create_directory(tmp.path() / "real");
    fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
    // The path is already a directory symlink, so creation succeeds without replacing it, and the
    // answer keeps the link's path rather than its target's.
    auto answer = get_history_directory(app, (tmp.path() / "link").string());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, (tmp.path() / "link").string());
}

TEST(HistoryDirectory, CreationErrorsNameTheFolderAndTheSystemError) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    // A regular file blocks creation, both at the path itself and as a parent of a deeper path.
    std::ofstream(tmp.path() / "file") << "x";
    struct Case {
        const char* label;
        std::string text;
        std::string error;
    };
    const std::string file = (tmp.path() / "file").string();
    const std::string dangling = (tmp.path() / "dangling").string();
    // The link's target never exists, so the path is taken but is not a folder, and the error
    // matches the plain-file case.
    fs::create_symlink(tmp.path() / "nowhere", dangling);
    const Case cases[] = {
        {"a file at the path", file, "Unable to create history directory " + file + ": File exists (os error 17)"},
        {"a file at a parent", file + "/sub/deeper",
         "Unable to create history directory " + file + "/sub/deeper: Not a directory (os error 20)"},
        {"a link that points nowhere", dangling,
         "Unable to create history directory " + dangling + ": File exists (os error 17)"},
        {"a NUL inside the text", file + std::string("\0x", 2),
         "Unable to create history directory " + file + std::string("\0x", 2) +
             ": file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The leading space is trimmed before creation, and each expected error names the trimmed
        // text. In the NUL case the message carries the whole string, including what follows the
        // NUL.
        auto answer = get_history_directory(app, " " + c.text);
        ASSERT_FALSE(answer.has_value()) << *answer;
        EXPECT_EQ(answer.error(), c.error);
    }
    // The failed attempts left the blocking file in place.
    EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(HistoryDirectory, UnresolvableDataFolderFailsOnlyTheDefault) {
    TempDir tmp;
    FakeApp app(tmp.path() / "root");
    // Makes the fake's data-folder lookup fail with this text, which the error passes on after its
    // own prefix.
    app.fail_data_dir("unknown path");
    for (const auto& blank : {std::optional<std::string>{}, std::optional<std::string>{" \t"}}) {
        auto answer = get_history_directory(app, blank);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), "Unable to resolve app data directory: unknown path");
    }
    // A chosen folder never consults the data folder, so it still succeeds while the lookup fails.
    auto chosen = get_history_directory(app, (tmp.path() / "chosen").string());
    ASSERT_TRUE(chosen.has_value()) << chosen.error();
    EXPECT_TRUE(fs::is_directory(tmp.path() / "chosen"));
}

TEST(HistoryDirectory, DataFolderWithInvalidUtf8IsAnsweredLossilyButCreatedUnderItsBytes) {
    TempDir tmp;
    // The root's bytes are not valid UTF-8. The answer replaces the invalid parts with U+FFFD,
    // while the folder itself is created under the original bytes.
    const fs::path root = tmp.path() / std::string("home\xFF\xC3(x");
    FakeApp app(root);
    auto answer = get_history_directory(app, std::nullopt);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, tmp.path().string() + "/home\uFFFD\uFFFD(x/data/History");
    EXPECT_TRUE(fs::is_directory(root / "data" / "History"));
}

} // namespace
