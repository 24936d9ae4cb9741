/*
 * Runs an executable with a version-probe argument under one time limit, reads the first line it
 * prints and accepts it only if it parses as a version. The child gets stdin from /dev/null,
 * stdout on a pipe and the executable's folder as its working directory. The parent reads the pipe
 * until end of file or the deadline, then waits for the exit under the same deadline and kills the
 * child if it is still running. A nonzero or abnormal exit is an error even when a version was
 * printed.
 */
#include "window_shell/launcher.hpp"
#include "window_shell/plugins/updater.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace ws::updater {
namespace {

using Clock = std::chrono::steady_clock;

// Output is appended only while below this size, so it can exceed it by at most one 1024-byte
// read; later reads are still drained, so the child never stalls on a full pipe.
constexpr std::size_t kept_output = 4096;

// Clamped at 0 because poll treats a negative timeout as waiting forever.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

std::expected<std::string, std::string> probe_version(const std::filesystem::path& executable,
                                                      std::chrono::milliseconds time_limit) {
    int out[2];
    // Both ends close on exec; the child still gets the write end as stdout, because dup2 clears
    // close-on-exec on the new descriptor.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Closes every descriptor from 3 up in the child, including both original pipe ends.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addchdir_np(&actions, executable.parent_path().c_str());
    posix_spawnattr_t attributes;
    init_child_spawn_attributes(attributes);

    const std::string program = executable.string();
    const std::string argument(version_probe_argument);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    // posix_spawn returns its error number directly instead of setting errno. The parent's write
    // end is already closed here, so read later sees end of file once the child closes its stdout.
    if (rc != 0) {
        ::close(out[0]);
        return std::unexpected(std::string(std::strerror(rc)));
    }

    // One deadline covers both reading the output and waiting for the exit.
    const auto deadline = Clock::now() + time_limit;
    std::string output;
    while (true) {
        pollfd readable{out[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        // A timeout (0) or any other poll failure stops reading.
        if (ready <= 0) break;
        char buffer[1024];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the child closed its stdout.
        if (n <= 0) break;
        if (output.size() < kept_output) output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);

    int status = 0;
    pid_t waited = 0;
    // Checks every 10 ms without blocking until the child has exited or the deadline has passed.
    while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0 && remaining_ms(deadline) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The child is killed and then reaped with a blocking wait, so it is not left as a zombie. The
    // message shows whole seconds: a 1500 ms limit reads "1 s".
    if (waited == 0) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected("it did not end within " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()) +
                               " s");
    }
    if (waited < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(describe_wait_status(status));

    // Keeps only the first line; with no newline, find returns npos and the whole output is used.
    // A trailing carriage return from CRLF output is dropped.
    std::string line = output.substr(0, output.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Returns the printed text, not the parsed Version.
    if (!parse_version(line)) return std::unexpected(std::string("it printed no version"));
    return line;
}

} // namespace ws::updater
