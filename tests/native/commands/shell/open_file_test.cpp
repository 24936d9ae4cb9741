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
    void SetUp() override {
        record = root.path() / "args.txt";
        launcher = root.path() / "launcher";
        install(0);
    }

    void TearDown() override { ::unsetenv("VORNELDA_LAUNCHER"); }

    void install(int status) {
        std::ofstream(launcher) << "#!/bin/sh\n"
                                << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record.string() << "'; done\n"
                                << "exit " << status << "\n";
        ::chmod(launcher.c_str(), 0755);
        ::setenv("VORNELDA_LAUNCHER", launcher.c_str(), 1);
    }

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
    std::ofstream(folder / "-n") << "x";
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    auto result = vornelda::commands::shell::open_file("-n");
    std::filesystem::current_path(previous);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(recorded(), std::vector<std::string>{(folder / "-n").string()});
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

    install(3);
    const auto file = root.path() / "a.pptx";
    std::ofstream(file) << "x";
    EXPECT_EQ(vornelda::commands::shell::open_file(file.string()).error(),
              "Failed to open file: Launcher " + launcher.string() + " " + file.string() +
                  " failed with exit status 3");

    ::setenv("VORNELDA_LAUNCHER", (root.path() / "no-launcher").c_str(), 1);
    EXPECT_EQ(vornelda::commands::shell::open_file(file.string()).error(),
              "Failed to open file: No such file or directory");
}

} // namespace
