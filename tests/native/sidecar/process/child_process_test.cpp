/*
 * Tests the child-process helpers: command_succeeds, spawn_child and run_and_capture, LineReader,
 * and run_command_with_progress. The spawn tests check what a child receives from this process: no
 * stray descriptors, a default SIGPIPE, environment additions applied over the inherited
 * environment, the chosen working folder, and no inherited PYTHON* redirections except those the
 * caller sets itself. The progress tests run small shell scripts through a FakeApp and read its
 * "setup-progress" payloads back as Events. From those they check how the percent steps from start
 * toward end, how lines are trimmed or skipped, and how failure texts are built from the last
 * lines. Tests that change process-wide environment or signal state undo the change as soon as the
 * child has run, before examining its output.
 */
#include "sidecar/process/child_process.hpp"
#include "sidecar/process/line_reader.hpp"

#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/scripts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vornelda::sidecar {
namespace {

using testing::FakeApp;
using testing::TempDir;

// One decoded setup-progress payload, with the same three fields as its JSON.
struct Event {
    std::string message;
    int percent;
    std::string state;
};

// Parses every payload the FakeApp recorded under "setup-progress", in the order they were sent; a
// payload lacking one of the three keys, or holding another type, makes the conversion throw and
// fails the test.
std::vector<Event> progress_events(const FakeApp& app) {
    std::vector<Event> out;
    for (const auto& payload : app.payloads("setup-progress")) {
        auto json = nlohmann::json::parse(payload);
        out.push_back({json["message"], json["percent"], json["state"]});
    }
    return out;
}

TEST(CommandSucceeds, AnswersOnlyForANormalExitWithStatusZero) {
    TempDir tmp;
    const auto chatty = tmp.path() / "chatty";
    // 4 MiB on standard output and some on standard error, then success: both pipes must be drained.
    testing::write_script(chatty, "head -c 4194304 /dev/zero\nhead -c 300000 /dev/zero >&2\nexit 0\n");
    const auto killed = tmp.path() / "killed";
    // The shell sends SIGKILL to itself, so the run ends by a signal rather than an exit status;
    // this case checks that such an end counts as failure.
    testing::write_script(killed, "kill -9 $$\n");
    struct Case {
        std::filesystem::path program;
        std::vector<std::string> args;
        bool expected;
    };
    const Case cases[] = {
        {"/bin/true", {}, true},
        {"/bin/false", {}, false},
        {"/bin/sh", {"-c", "exit 1"}, false},
        {tmp.path() / "does-not-exist", {}, false},
        {tmp.path(), {}, false}, // a folder cannot be run
        {chatty, {}, true},
        {killed, {}, false},
    };
    // Streaming the program path names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(command_succeeds(c.program, c.args), c.expected) << c.program;
}

TEST(CommandSucceeds, PassesArgumentsOneByOneWithoutAShell) {
    TempDir tmp;
    const auto python = tmp.path() / "python";
    const std::string program = "import sys; print(\"a b $HOME *\"); raise SystemExit(0)";
    // The fake interpreter is written to expect exactly this program text after "-c".
    testing::write_check_python(python, {{program, 0}});
    // The program text holds spaces, $HOME and *, which a shell would split or expand. Success
    // here shows each argument arrives unchanged, and the two calls below show that a trailing
    // space or "-c" joined to the program is no longer a match.
    EXPECT_TRUE(command_succeeds(python, {"-c", program}));
    EXPECT_FALSE(command_succeeds(python, {"-c", program + " "}));
    EXPECT_FALSE(command_succeeds(python, {"-c " + program}));
}

TEST(SpawnChild, ChildGetsNoStrayDescriptorsAndDefaultSigpipe) {
    // The application ignores SIGPIPE; its children must not.
    struct sigaction ignore {}, previous{};
    ignore.sa_handler = SIG_IGN;
    // The previous disposition is kept so it can be put back once the child has run.
    sigaction(SIGPIPE, &ignore, &previous);
    // A descriptor opened without close-on-exec (as a library might) must not reach the child.
    int leaky = ::open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are the standard streams, so a value of at least 3 shows this is a
    // genuine extra descriptor.
    ASSERT_GE(leaky, 3);

    SpawnOptions options;
    options.program = "/bin/sh";
    // The path under /proc/self/fd exists in the shell only if the descriptor was inherited; grep
    // prints the child's SigIgn line, which holds the mask of ignored signals.
    options.args = {"-c", "if [ -e /proc/self/fd/" + std::to_string(leaky) + " ]; then echo leaked; fi; "
                                                                               "grep SigIgn /proc/self/status"};
    options.stdin_mode = StdioMode::Null;
    auto output = run_and_capture(options);
    ::close(leaky);
    sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(output->stdout_bytes.find("leaked"), std::string::npos);
    auto pos = output->stdout_bytes.find("SigIgn:");
    ASSERT_NE(pos, std::string::npos);
    // SigIgn is a hexadecimal mask in which bit n−1 is set when signal n is ignored. pos + 7 skips
    // "SigIgn:", and stoull skips the tab after it; SIGPIPE is 13, so its bit is 0x1000.
    unsigned long long mask = std::stoull(output->stdout_bytes.substr(pos + 7), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored in the child";
}

TEST(SpawnChild, EnvironmentAdditionsAndWorkingFolder) {
    TempDir tmp;
    ::setenv("VORNELDA_TEST_INHERITED", "from-parent", 1);
    ::setenv("VORNELDA_TEST_REPLACED", "old", 1);
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "echo \"$VORNELDA_TEST_INHERITED|$VORNELDA_TEST_REPLACED|$VORNELDA_TEST_NEW|$(pwd)\""};
    // VORNELDA_TEST_REPLACED is given twice; the expected "new" shows that the later addition
    // overrides both the earlier one and the parent's "old".
    options.env = {{"VORNELDA_TEST_REPLACED", "first"}, {"VORNELDA_TEST_NEW", "n"}, {"VORNELDA_TEST_REPLACED", "new"}};
    options.working_dir = tmp.path();
    auto output = run_and_capture(options);
    ::unsetenv("VORNELDA_TEST_INHERITED");
    ::unsetenv("VORNELDA_TEST_REPLACED");
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(output->stdout_bytes, "from-parent|new|n|" + tmp.path().string() + "\n");
}

TEST(SpawnChild, KillingAGroupLeaderEndsWhatItStarted) {
    // A child that leads its own group (as the sidecar does) and starts a long-running program.
    SpawnOptions options;
    options.program = "/bin/sh";
    // The shell execs python, so the spawned process is python itself. Python moves into a group
    // of its own, starts sleep in that group and prints the sleep's pid.
    options.args = {"-c", "exec /usr/bin/python3 -c \"import os, subprocess; os.setpgid(0, 0); "
                          "p = subprocess.Popen(['sleep', '600']); print(p.pid, flush=True); p.wait()\""};
    options.stdin_mode = StdioMode::Null;
    options.stdout_mode = StdioMode::Pipe;
    auto child = spawn_child(options);
    ASSERT_TRUE(child.has_value()) << child.error();
    std::string line;
    char c = 0;
    while (::read(child->stdout_pipe.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    ASSERT_FALSE(line.empty()) << "the child did not report its program";
    const pid_t grandchild = std::stoi(line);

    // Only the child is killed here; the test expects the sleep to end as well, through its
    // membership in the child's group.
    ASSERT_TRUE(child->process.kill().has_value());
    auto status = child->process.wait();
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->signal, SIGKILL);
    // The program it started is gone too (killed, then reaped by init): poll briefly.
    bool gone = false;
    // Polls up to 200 times at 50 ms apart, about 10 seconds in all.
    for (int i = 0; i < 200 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string text;
        std::getline(stat, text);
        // /proc/PID/stat reads "pid (comm) state ...", and comm may itself contain spaces or ')'.
        // So the state letter is taken two characters after the last ')', and a zombie ("Z") or an
        // unreadable file both count as gone.
        const auto close = text.rfind(')');
        gone = !stat || close == std::string::npos || text.substr(close + 2, 1) == "Z";
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Kills the sleep if it survived, so it does not outlive the test.
    if (!gone) ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(gone) << "the program started by the killed child is still running";
}

TEST(SpawnChild, InheritedPythonRedirectionsNeverReachAChild) {
    // A PYTHONHOME meant for another Python stops the managed one from starting at all.
    const std::pair<const char*, const char*> redirecting[] = {
        {"PYTHONHOME", "/nonexistent/python-home"}, {"PYTHONPATH", "/nonexistent/site"},
        {"PYTHONSTARTUP", "/nonexistent/startup.py"}, {"PYTHONUSERBASE", "/nonexistent/user"},
        {"PYTHONEXECUTABLE", "/nonexistent/python"}, {"PYTHONPLATLIBDIR", "nonexistent-lib"},
        {"PYTHONSAFEPATH", "1"},
    };
    // Each redirecting variable is set in this process. PYTHONNOUSERSITE is set as well, but it is
    // expected to pass through to the child.
    for (auto [name, value] : redirecting) ::setenv(name, value, 1);
    ::setenv("PYTHONNOUSERSITE", "1", 1);
    SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {"-c", "import json, os; print(json.dumps({k: v for k, v in os.environ.items() if k.startswith('PYTHON')}))"};
    // A PYTHONPATH the caller passes explicitly is expected to reach the child, unlike the
    // inherited one.
    options.env = {{"PYTHONPATH", "/chosen/by/the/caller"}};
    auto output = run_and_capture(options);
    for (auto [name, value] : redirecting) ::unsetenv(name);
    ::unsetenv("PYTHONNOUSERSITE");

    ASSERT_TRUE(output.has_value()) << output.error();
    ASSERT_TRUE(output->status.success()) << output->stderr_bytes;
    auto seen = nlohmann::json::parse(output->stdout_bytes);
    // PYTHONPATH is skipped here because its expected value is checked separately below.
    for (auto [name, value] : redirecting)
        if (std::string_view(name) != "PYTHONPATH") EXPECT_FALSE(seen.contains(name)) << name;
    EXPECT_EQ(seen.value("PYTHONPATH", ""), "/chosen/by/the/caller");
    EXPECT_EQ(seen.value("PYTHONNOUSERSITE", ""), "1");
}

TEST(SpawnChild, StartFailureIsTheSystemText) {
    auto child = spawn_child({.program = "/nonexistent/program"});
    ASSERT_FALSE(child.has_value());
    // The error is the bare system text for the failed start, with no prefix added.
    EXPECT_EQ(child.error(), "No such file or directory");
}

TEST(LineReaderTest, SplitsLinesAndKeepsAFinalLineWithoutFeed) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Covers CRLF, plain LF, an empty line, surrounding spaces, and a final "last\r" without a
    // feed. The expected output strips only a full "\r\n" or "\n" ending and keeps the empty line,
    // the spaces and a lone trailing '\r'.
    const std::string data = "one\r\ntwo\n\n  three  \nlast\r";
    ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds[1]);
    LineReader reader{UniqueFd(fds[0])};
    std::vector<std::string> lines;
    while (auto line = reader.next_line()) lines.push_back(*line);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "  three  ", "last\r"}));
    // Reaching end of file is not reported as an error.
    EXPECT_FALSE(reader.error().has_value());
}

class RunWithProgress : public ::testing::Test {
protected:
    // Every call writes to the same "installer" path, replacing the previous script.
    std::filesystem::path script(std::string_view body) {
        auto path = tmp.path() / "installer";
        testing::write_script(path, body);
        return path;
    }
    TempDir tmp;
    FakeApp app{tmp.path()};
    // Passed as environment additions; the blank-lines test exits with 5 if the child does not see
    // it.
    const std::vector<std::pair<std::string, std::string>> pip_env{{"PIP_DISABLE_PIP_VERSION_CHECK", "1"}};
};

TEST_F(RunWithProgress, HundredLinesGiveStartTwentySevenLinesAndEnd) {
    auto program = script("i=1; while [ $i -le 100 ]; do echo \"line $i\" >&2; i=$((i+1)); done\n");
    auto result = run_command_with_progress(app, "venv", program, {}, pip_env, 23, 52,
                                            "Installing RapidOCR dependencies...");
    ASSERT_TRUE(result.has_value()) << result.error();
    auto events = progress_events(app);
    ASSERT_EQ(events.size(), 29u);
    EXPECT_EQ(events.front().message, "Installing RapidOCR dependencies...");
    EXPECT_EQ(events.front().percent, 23);
    for (int i = 1; i <= 27; ++i) {
        EXPECT_EQ(events[i].message, "line " + std::to_string(i));
        EXPECT_EQ(events[i].percent, 23 + i);
        EXPECT_EQ(events[i].state, "running");
    }
    EXPECT_EQ(events.back().message, "Installing RapidOCR dependencies...");
    EXPECT_EQ(events.back().percent, 52);
    EXPECT_EQ(events.back().state, "running");
}

TEST_F(RunWithProgress, BlankLinesAndStandardOutputProduceNothing) {
    testing::LogCapture capture;
    // Only two stderr lines hold text once trimmed, and the unterminated last line still counts.
    // The stdout line and the whitespace-only lines produce neither an event nor a log line.
    auto program = script(
        "echo 'on stdout'\n"
        "printf '\\n   \\n\\t\\r\\n' >&2\n"
        "printf '  Collecting rapidocr  \\r\\n' >&2\n"
        "printf '\\n' >&2\n"
        "printf 'no newline at end' >&2\n"
        "[ \"$PIP_DISABLE_PIP_VERSION_CHECK\" = 1 ] || exit 5\n");
    auto result = run_command_with_progress(app, "venv", program, {}, pip_env, 23, 52, "msg");
    ASSERT_TRUE(result.has_value()) << result.error();
    auto events = progress_events(app);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].message, "Collecting rapidocr");
    EXPECT_EQ(events[2].message, "no newline at end");
    std::vector<std::string> line_logs;
    // Only the per-line logs start with "[setup:", tagged with the name given to the run.
    for (const auto& text : capture.texts())
        if (text.starts_with("[setup:")) line_logs.push_back(text);
    EXPECT_EQ(line_logs, (std::vector<std::string>{"[setup:venv] Collecting rapidocr", "[setup:venv] no newline at end"}));
}

// With end 1, end − 2 is −1, which lies below any line's percent, so neither "a" nor "b" is sent.
TEST_F(RunWithProgress, EndBelowTwoSendsOnlyFirstAndLast) {
    auto program = script("echo a >&2; echo b >&2\n");
    ASSERT_TRUE(run_command_with_progress(app, "lama", program, {}, pip_env, 0, 1, "m").has_value());
    auto events = progress_events(app);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].percent, 0);
    EXPECT_EQ(events[1].percent, 1);
}

TEST_F(RunWithProgress, FailureReportsTheLastTwelveLines) {
    // Each of the 20 lines is padded with spaces and followed by an empty line, so the last twelve
    // lines that count are the trimmed "err 9" to "err 20"; the empty lines are not counted.
    auto program = script("i=1; while [ $i -le 20 ]; do echo \"  err $i \" >&2; echo >&2; i=$((i+1)); done; exit 2\n");
    auto result = run_command_with_progress(app, "paddle", program, {"-m", "pip"}, pip_env, 10, 45, "m");
    ASSERT_FALSE(result.has_value());
    std::string expected = program.string() + " failed: ";
    // Builds "err 9\nerr 10…\nerr 20", with no newline before the first entry.
    for (int i = 9; i <= 20; ++i) expected += (i > 9 ? "\n" : "") + std::string("err ") + std::to_string(i);
    EXPECT_EQ(result.error(), expected);
    auto events = progress_events(app);
    // 20 line events fit under the cap (11 to 30, all at most 43), plus the opening event; a
    // failed run adds no closing event.
    ASSERT_EQ(events.size(), 21u) << "no closing event after a failure";
    EXPECT_EQ(events.back().message, "err 20");
}

TEST_F(RunWithProgress, FailureWithoutOutputAndStartFailure) {
    auto program = script("exit 3\n");
    auto result = run_command_with_progress(app, "venv", program, {}, pip_env, 23, 52, "m");
    ASSERT_FALSE(result.has_value());
    // A failure with no output leaves nothing after "failed: ".
    EXPECT_EQ(result.error(), program.string() + " failed: ");

    // Clearing the events makes the count below cover only the run whose program is missing.
    app.clear_events();
    const auto missing = tmp.path() / "missing-python";
    result = run_command_with_progress(app, "venv", missing, {}, pip_env, 23, 52, "m");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Failed to run " + missing.string() + ": No such file or directory");
    // Only the opening event is sent, before the start attempt fails.
    EXPECT_EQ(progress_events(app).size(), 1u);
}

TEST_F(RunWithProgress, UndecodableLineEndsTheEventsButTheChildFinishesItsOutput) {
    // After the bad line the child writes far more than a pipe holds; a reader that closed its end
    // would kill it with SIGPIPE and the run would fail.
    auto program = script(
        "echo good >&2\n"
        "printf 'bad \\377 line\\n' >&2\n"
        "echo after >&2\n"
        "head -c 1048576 /dev/zero | tr '\\0' 'x' >&2 || exit 9\n"
        "exit 0\n");
    // The \377 byte makes the second line undecodable. Events stop there, so "after" and the long
    // line are never reported, yet the run succeeds because the child can still write everything;
    // the "|| exit 9" would make a failed write visible.
    auto result = run_command_with_progress(app, "venv", program, {}, pip_env, 23, 52, "m");
    ASSERT_TRUE(result.has_value()) << result.error();
    auto events = progress_events(app);
    // Opening event, "good", and the closing event at end 52.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].message, "good");
    EXPECT_EQ(events[2].percent, 52);
}

} // namespace
} // namespace vornelda::sidecar
