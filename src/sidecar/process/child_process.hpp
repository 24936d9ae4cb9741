#pragma once

#include "sidecar/base/unique_fd.hpp"

#include <window_shell/app_handle.hpp>

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Child processes of the engine: a spawn primitive and the operations built on it.
//
// Every child is started directly (never through a shell) with its arguments one by one. The
// child gets SIGPIPE back to its default action and an empty signal mask, and no descriptor of
// the application leaks into it: our own descriptors are close-on-exec, and everything above
// standard error is closed in the child before exec in any case.
namespace vornelda::sidecar {

// How a child ended.
struct ExitStatus {
    std::optional<int> code;   // set when it exited normally
    std::optional<int> signal; // set when a signal ended it
    bool success() const { return code.has_value() && *code == 0; }
};

// Handle of one started child process. Move-only.
//
// A child that is dropped without having been waited for is reaped on a background thread (it is
// not killed), so no zombie outlives a forgotten handle.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // The process id; -1 for an empty handle.
    pid_t pid() const { return pid_; }
    // True while the handle holds a child that has not been reaped.
    bool valid() const { return pid_ > 0 && !reaped_; }

    // Waits for the child to end (retrying on EINTR). The error is the system's error text.
    std::expected<ExitStatus, std::string> wait();

    // Non-blocking: the exit status when the child has ended (it is then reaped), else nullopt.
    std::expected<std::optional<ExitStatus>, std::string> try_wait();

    // Sends SIGKILL (to its whole process group when the child leads one); does not wait. Does
    // nothing once the child has been reaped.
    std::expected<void, std::string> kill();

    // Sends SIGKILL (a failure is ignored) and hands the child to a background thread that reaps
    // it; the handle is empty afterwards. Never blocks.
    void kill_and_reap();

    // Gives the child up without killing it: a background thread reaps it when it ends; the handle
    // is empty afterwards.
    void release();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

enum class StdioMode {
    Inherit, // the application's own stream
    Null,    // the null device
    Pipe,    // a pipe whose read end is returned in SpawnedChild (stdout/stderr only)
};

struct SpawnOptions {
    std::filesystem::path program{};
    std::vector<std::string> args{}; // argv[1..]; argv[0] is the program's path
    // Set on top of the inherited environment, in order; a later pair with the same name wins and
    // replaces an inherited variable of that name. The inherited environment never passes on the
    // variables that redirect a Python interpreter (PYTHONHOME, PYTHONPATH, PYTHONSTARTUP,
    // PYTHONUSERBASE, PYTHONEXECUTABLE, PYTHONPLATLIBDIR, PYTHONSAFEPATH).
    std::vector<std::pair<std::string, std::string>> env{};
    std::optional<std::filesystem::path> working_dir{}; // inherited when absent
    StdioMode stdin_mode = StdioMode::Inherit;        // Inherit or Null (Pipe counts as Null)
    StdioMode stdout_mode = StdioMode::Inherit;
    StdioMode stderr_mode = StdioMode::Inherit;
};

struct SpawnedChild {
    ChildProcess process;
    UniqueFd stdout_pipe; // valid only for StdioMode::Pipe
    UniqueFd stderr_pipe; // valid only for StdioMode::Pipe
};

// Starts the child. A failure to start it (program missing, not executable, working folder
// missing, ...) is reported here, not as an exit status; the error is the system's error text
// (e.g. "No such file or directory").
std::expected<SpawnedChild, std::string> spawn_child(const SpawnOptions& options);

struct CapturedOutput {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// Starts the child with standard output and error piped (the modes in `options` for those two are
// overridden), reads both to their end while it runs, and waits for it. The error is the system's
// error text of the start or the wait.
std::expected<CapturedOutput, std::string> run_and_capture(const SpawnOptions& options);

// Runs `program` with `args`, standard input from the null device, both outputs read to the end
// and dropped. True exactly when the child started and exited normally with status 0.
bool command_succeeds(const std::filesystem::path& program, const std::vector<std::string>& args);

// Runs a long installation (pip) and turns each non-blank line of its standard error into a
// "setup-progress" record of `phase`:
// - first a "running" record with `message` at `start_percent`;
// - then, per trimmed non-empty line, a log record "[setup:{phase}] {line}", the line kept in a
//   tail of the last 12, and, while the counter is below end_percent - 2 (0 when end < 2), a
//   record with the line as message at counter + 1;
// - on exit status 0, a last "running" record with `message` at `end_percent`.
// Standard input is inherited, standard output goes to the null device. Errors:
// "Failed to run {program}: {e}", "Failed waiting for {program}: {e}",
// "{program} failed: {last 12 non-empty lines joined by line feeds}".
// A line that is not valid UTF-8 ends the events and the tail, but the pipe is still read to its
// end so the child never meets a broken pipe.
std::expected<void, std::string> run_command_with_progress(
    ws::AppHandle& app, std::string_view phase, const std::filesystem::path& program,
    const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
    std::uint8_t start_percent, std::uint8_t end_percent, std::string_view message);

} // namespace vornelda::sidecar
