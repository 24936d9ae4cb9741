#include "sidecar/process/child_process.hpp"

#include "sidecar/process/line_reader.hpp"
#include "sidecar/base/log.hpp"
#include "sidecar/base/progress.hpp"
#include "sidecar/base/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

extern char** environ;

namespace vornelda::sidecar {
namespace {

ExitStatus to_exit_status(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
    return status;
}

// Reaps a child that nobody waits for any more, so it never lingers as a zombie.
void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            int raw = 0;
            while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread to be had: the child stays a zombie until the process ends.
    }
}

// Variables that point an interpreter at another home, other packages or startup code. Our
// children run the managed Python (or tools it starts), which must see only its own installation:
// a PYTHONHOME or PYTHONPATH meant for some other Python makes it fail its checks or import the
// wrong packages. PYTHONSAFEPATH is here because it hides server.py's own folder from its imports.
// Variables that only narrow what Python looks at (PYTHONNOUSERSITE) or change no search path
// are left alone. A caller that sets one of these itself (in SpawnOptions::env) still gets it.
bool redirects_python(std::string_view name) {
    static constexpr std::string_view kRedirecting[] = {
        "PYTHONHOME",       "PYTHONPATH",       "PYTHONSTARTUP",  "PYTHONUSERBASE",
        "PYTHONEXECUTABLE", "PYTHONPLATLIBDIR", "PYTHONSAFEPATH",
    };
    for (auto redirecting : kRedirecting)
        if (name == redirecting) return true;
    return false;
}

// The environment for the child: ours without the interpreter redirections, with `additions`
// replacing or adding variables in order.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& additions) {
    std::vector<std::string> entries;
    std::map<std::string, std::size_t> index;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        if (index.contains(name) || redirects_python(name)) continue;
        index[name] = entries.size();
        entries.push_back(std::move(entry));
    }
    for (const auto& [name, value] : additions) {
        std::string entry = name + "=" + value;
        if (auto it = index.find(name); it != index.end()) {
            entries[it->second] = std::move(entry);
        } else {
            index[name] = entries.size();
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

std::expected<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads both pipes to their end at the same time, so neither can fill up and block the child.
void read_both(UniqueFd& out, UniqueFd& err, std::string& out_bytes, std::string& err_bytes) {
    char buffer[8192];
    while (out || err) {
        pollfd fds[2];
        int count = 0;
        int out_slot = -1, err_slot = -1;
        if (out) {
            out_slot = count;
            fds[count++] = {out.get(), POLLIN, 0};
        }
        if (err) {
            err_slot = count;
            fds[count++] = {err.get(), POLLIN, 0};
        }
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto service = [&](int slot, UniqueFd& fd, std::string& sink) {
            if (slot < 0 || fds[slot].revents == 0) return;
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                sink.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fd.reset();
            }
        };
        service(out_slot, out, out_bytes);
        service(err_slot, err, err_bytes);
    }
}

} // namespace

// ---- ChildProcess ------------------------------------------------------------------------------

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(std::exchange(other.reaped_, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = std::exchange(other.reaped_, false);
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

std::expected<ExitStatus, std::string> ChildProcess::wait() {
    if (pid_ <= 0 || reaped_) return std::unexpected(system_error_text(ECHILD));
    int raw = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &raw, 0);
        if (r == pid_) break;
        if (r < 0 && errno == EINTR) continue;
        return std::unexpected(system_error_text(errno));
    }
    reaped_ = true;
    return to_exit_status(raw);
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
    if (pid_ <= 0 || reaped_) return std::unexpected(system_error_text(ECHILD));
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>{};
    if (r < 0) return std::unexpected(system_error_text(errno));
    reaped_ = true;
    return std::optional<ExitStatus>{to_exit_status(raw)};
}

std::expected<void, std::string> ChildProcess::kill() {
    // A reaped pid may already belong to another process: never signal it.
    if (pid_ <= 0 || reaped_) return {};
    // A child that leads its own process group (the sidecar does, for the programs it runs) is
    // ended together with that group, so none of its own children outlives it.
    if (::getpgid(pid_) == pid_) (void)::kill(-pid_, SIGKILL);
    if (::kill(pid_, SIGKILL) != 0) return std::unexpected(system_error_text(errno));
    return {};
}

void ChildProcess::kill_and_reap() {
    if (valid()) {
        (void)kill();
        reap_in_background(pid_);
    }
    pid_ = -1;
    reaped_ = false;
}

void ChildProcess::release() {
    if (valid()) reap_in_background(pid_);
    pid_ = -1;
    reaped_ = false;
}

// ---- spawn -------------------------------------------------------------------------------------

std::expected<SpawnedChild, std::string> spawn_child(const SpawnOptions& options) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(system_error_text(rc));
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(system_error_text(rc));
    }
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* b;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(a);
            posix_spawnattr_destroy(b);
        }
    } cleanup{&actions, &attr};

    // The application ignores SIGPIPE for itself; children must get the default back, and must
    // not inherit a blocked signal mask from whichever thread starts them.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    SpawnedChild child;
    UniqueFd stdout_write, stderr_write;
    if (options.stdin_mode != StdioMode::Inherit)
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    auto setup_output = [&](StdioMode mode, int target, UniqueFd& read_end, UniqueFd& write_end) -> int {
        if (mode == StdioMode::Null) return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
        if (mode == StdioMode::Pipe) {
            auto pipe = make_pipe();
            if (!pipe) return pipe.error();
            read_end = std::move(pipe->read_end);
            write_end = std::move(pipe->write_end);
            return posix_spawn_file_actions_adddup2(&actions, write_end.get(), target);
        }
        return 0;
    };
    if (int rc = setup_output(options.stdout_mode, STDOUT_FILENO, child.stdout_pipe, stdout_write); rc != 0)
        return std::unexpected(system_error_text(rc));
    if (int rc = setup_output(options.stderr_mode, STDERR_FILENO, child.stderr_pipe, stderr_write); rc != 0)
        return std::unexpected(system_error_text(rc));
    // Whatever another thread opened without close-on-exec stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (options.working_dir)
        posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());

    const std::string program = options.program.native();
    std::vector<std::string> argv_storage;
    argv_storage.reserve(options.args.size() + 1);
    argv_storage.push_back(program);
    for (const auto& arg : options.args) argv_storage.push_back(arg);
    std::vector<char*> argv;
    for (auto& arg : argv_storage) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_storage = child_environment(options.env);
    std::vector<char*> envp;
    for (auto& entry : env_storage) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn reports a failed exec (or chdir) as its result, not as an exit status.
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(system_error_text(rc));
    child.process = ChildProcess(pid);
    return child;
}

std::expected<CapturedOutput, std::string> run_and_capture(const SpawnOptions& options) {
    SpawnOptions piped = options;
    piped.stdout_mode = StdioMode::Pipe;
    piped.stderr_mode = StdioMode::Pipe;
    auto child = spawn_child(piped);
    if (!child) return std::unexpected(child.error());
    CapturedOutput output;
    read_both(child->stdout_pipe, child->stderr_pipe, output.stdout_bytes, output.stderr_bytes);
    auto status = child->process.wait();
    if (!status) return std::unexpected(status.error());
    output.status = *status;
    return output;
}

bool command_succeeds(const std::filesystem::path& program, const std::vector<std::string>& args) {
    SpawnOptions options;
    options.program = program;
    options.args = args;
    options.stdin_mode = StdioMode::Null;
    auto output = run_and_capture(options);
    return output && output->status.success();
}

std::expected<void, std::string> run_command_with_progress(
    ws::AppHandle& app, std::string_view phase, const std::filesystem::path& program,
    const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
    std::uint8_t start_percent, std::uint8_t end_percent, std::string_view message) {
    emit_setup(app, phase, message, start_percent);

    SpawnOptions options;
    options.program = program;
    options.args = args;
    options.env = env;
    options.stdin_mode = StdioMode::Inherit;
    options.stdout_mode = StdioMode::Null;
    options.stderr_mode = StdioMode::Pipe;
    const std::string program_text = path_text(program);
    auto child = spawn_child(options);
    if (!child) return std::unexpected("Failed to run " + program_text + ": " + child.error());

    const std::uint8_t ceiling = end_percent < 2 ? 0 : static_cast<std::uint8_t>(end_percent - 2);
    std::uint8_t counter = start_percent;
    std::deque<std::string> tail;
    {
        LineReader reader(std::move(child->stderr_pipe));
        while (auto raw = reader.next_line()) {
            if (!is_valid_utf8(*raw)) {
                // Undecodable output ends what we show, but the pipe is read to its end so the
                // installer never dies of a broken pipe halfway through.
                reader.drain();
                break;
            }
            std::string line(trim_unicode_whitespace(*raw));
            if (line.empty()) continue;
            if (log::enabled(log::Level::Info)) log::info("[setup:" + std::string(phase) + "] " + line);
            tail.push_back(line);
            if (tail.size() > 12) tail.pop_front();
            if (counter < ceiling) {
                ++counter;
                emit_setup(app, phase, line, counter);
            }
        }
    }

    auto status = child->process.wait();
    if (!status) return std::unexpected("Failed waiting for " + program_text + ": " + status.error());
    if (!status->success()) {
        std::string error = program_text + " failed: ";
        for (std::size_t i = 0; i < tail.size(); ++i) {
            if (i > 0) error += '\n';
            error += tail[i];
        }
        return std::unexpected(error);
    }
    emit_setup(app, phase, message, end_percent);
    return {};
}

} // namespace vornelda::sidecar
