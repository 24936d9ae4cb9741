/*
 * Tests shell::open_file against a shell-script launcher chosen through the VORNELDA_LAUNCHER
 * environment variable. The script appends each argument it receives to args.txt and exits with a
 * chosen status. open_file must check that the path exists, resolve it to a canonical absolute
 * path, and open only .pptx files and folders, judged by where links lead. It must then hand the
 * launcher exactly one argument. The fixture reads args.txt back to see what was launched, and
 * errors are whole strings that carry the path as received.
 */
#include "commands/shell/open_file.hpp"

#include "support/fake_app.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using vornelda::testing::TempDir;

// A launcher that records each argument on its own line, then exits with a chosen status.
class RecordingLauncher : public ::testing::Test {
protected:
    // Each test starts with a launcher that exits 0 and with no record file.
    void SetUp() override {
        record = root.path() / "args.txt";
        launcher = root.path() / "launcher";
        install(0);
    }

    // The variable is process-wide, so removing it keeps later tests from reaching a launcher
    // whose folder is gone.
    void TearDown() override { ::unsetenv("VORNELDA_LAUNCHER"); }

    void install(int status) {
        // printf '%s\n' writes each argument on its own line, so an argument with spaces stays one
        // line and the line count equals the argument count. The record path is single-quoted
        // inside the script.
        std::ofstream(launcher) << "#!/bin/sh\n"
                                << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record.string() << "'; done\n"
                                << "exit " << status << "\n";
        ::chmod(launcher.c_str(), 0755);
        ::setenv("VORNELDA_LAUNCHER", launcher.c_str(), 1);
    }

    // Answers empty when args.txt does not exist, which is how the tests show the launcher never
    // ran.
    std::vector<std::string> recorded() const {
        std::ifstream in(record);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    TempDir root;
    std::filesystem::path record;
    std::filesystem::path launcher;
};

TEST_F(RecordingLauncher, HandsTheLauncherExactlyOneArgumentUnchanged) {
    const auto file = root.path() / "Präsentation mit Leerzeichen – 2.pptx";
    std::ofstream(file) << "x";
    ASSERT_TRUE(vornelda::commands::shell::open_file(file.string()).has_value());
    EXPECT_EQ(recorded(), std::vector<std::string>{file.string()});
}

TEST_F(RecordingLauncher, OpensAFolder) {
    ASSERT_TRUE(vornelda::commands::shell::open_file(root.path().string()).has_value());
    EXPECT_EQ(recorded(), std::vector<std::string>{root.path().string()});
}

TEST_F(RecordingLauncher, ARelativeNameReachesTheLauncherAsAnAbsolutePath) {
    const auto folder = root.path() / "cwd";
    std::filesystem::create_directories(folder);
    // A name starting with - could be read as an option if passed bare; the launcher must get the
    // absolute path instead.
    std::ofstream(folder / "-n.pptx") << "x";
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    auto result = vornelda::commands::shell::open_file("-n.pptx");
    // The working directory is restored before any assertion can end the test.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(recorded(), std::vector<std::string>{(folder / "-n.pptx").string()});
}

TEST_F(RecordingLauncher, OnlyPresentationsAndFoldersAreOpenedJudgedByWhereLinksLead) {
    namespace fs = std::filesystem;
    const auto dir = root.path();
    std::ofstream(dir / "Deck.PPTX") << "x";
    std::ofstream(dir / "run.sh") << "#!/bin/sh\n";
    std::ofstream(dir / "evil.desktop") << "[Desktop Entry]\n";
    std::ofstream(dir / ".pptx") << "x";
    std::ofstream(dir / "deck.pptx.sh") << "x";
    ::mkfifo((dir / "pipe.pptx").c_str(), 0600);
    fs::create_directory(dir / "folder.pptx");
    fs::create_symlink("/etc/passwd", dir / "passwd.pptx");
    fs::create_symlink(dir / "Deck.PPTX", dir / "shortcut");
    fs::create_symlink(dir / "folder.pptx", dir / "folder-link");

    // Each pair is the path asked for and the path the launcher must get. Links and .. are
    // resolved, and the type check uses the resolved target, so shortcut opens because it leads to
    // Deck.PPTX.
    const std::pair<fs::path, fs::path> opened[] = {
        {dir / "Deck.PPTX", dir / "Deck.PPTX"},
        {dir / "shortcut", dir / "Deck.PPTX"},
        {dir / "folder.pptx", dir / "folder.pptx"},
        {dir / "folder-link", dir / "folder.pptx"},
        {dir / "folder.pptx" / ".." / "Deck.PPTX", dir / "Deck.PPTX"},
    };
    for (const auto& [path, launched] : opened) {
        SCOPED_TRACE(path.string());
        // Removing the record first leaves only this call's arguments in it.
        fs::remove(record);
        auto result = vornelda::commands::shell::open_file(path.string());
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(recorded(), std::vector<std::string>{fs::canonical(launched).string()});
    }

    fs::remove(record);
    // Refused: files with other extensions, a bare .pptx name, a FIFO named .pptx, a .pptx link
    // leading to a file that is not a presentation, and a device. Each message names the path as
    // given.
    const fs::path refused[] = {
        "/etc/passwd", dir / "run.sh", dir / "evil.desktop", dir / ".pptx", dir / "deck.pptx.sh",
        dir / "pipe.pptx", dir / "passwd.pptx", "/dev/null",
    };
    for (const auto& path : refused) {
        SCOPED_TRACE(path.string());
        auto result = vornelda::commands::shell::open_file(path.string());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(),
                  "Failed to open file: only presentations (.pptx) and folders are opened, not " + path.string());
    }
    EXPECT_TRUE(recorded().empty()) << "the launcher was handed something it must never open";
}

TEST_F(RecordingLauncher, FailuresCarryThePathAsReceived) {
    EXPECT_EQ(vornelda::commands::shell::open_file("").error(), "File not found: ");
    EXPECT_EQ(vornelda::commands::shell::open_file("/no/such/thing.pptx").error(),
              "File not found: /no/such/thing.pptx");
    std::filesystem::create_symlink(root.path() / "gone", root.path() / "dangling");
    EXPECT_EQ(vornelda::commands::shell::open_file((root.path() / "dangling").string()).error(),
              "File not found: " + (root.path() / "dangling").string());
    // The system would see only the part before the NUL, an existing folder here.
    const std::string with_nul = root.path().string() + std::string("\0/other.pptx", 12);
    EXPECT_EQ(vornelda::commands::shell::open_file(with_nul).error(), "File not found: " + with_nul);
    EXPECT_TRUE(recorded().empty());

    // Exit status 3 makes the launch fail, and the message shows the launcher and its single
    // argument.
    install(3);
    const auto file = root.path() / "a.pptx";
    std::ofstream(file) << "x";
    EXPECT_EQ(vornelda::commands::shell::open_file(file.string()).error(),
              "Failed to open file: Launcher " + launcher.string() + " " + file.string() +
                  " failed with exit status 3");

    ::setenv("VORNELDA_LAUNCHER", (root.path() / "no-launcher").c_str(), 1);
    // A launcher that does not exist yields the system error text alone, without the path.
    EXPECT_EQ(vornelda::commands::shell::open_file(file.string()).error(),
              "Failed to open file: No such file or directory");
}

} // namespace
