#include "commands/shell/open_file.hpp"

#include "settings/settings.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace vornelda::commands::shell {
namespace {

// Runs the launcher with exactly one argument: no shell, standard streams on the null device,
// no inherited descriptors beyond those, and the broken-pipe signal back at its default.
std::expected<int, std::string> run_launcher(const std::string& launcher, const std::string& argument) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv{const_cast<char*>(launcher.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, launcher.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    }
    return status;
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
    return "status: " + std::to_string(status);
}

} // namespace

std::expected<void, std::string> open_file(const std::string& path) {
    struct stat info{};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::unexpected("File not found: " + path);

    // The launcher gets an absolute path, so a name such as "-x" can never read as an option.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return std::unexpected("Failed to open file: " + ec.message());

    const std::string launcher = settings::launcher_path();
    auto status = run_launcher(launcher, absolute.string());
    if (!status) return std::unexpected("Failed to open file: " + status.error());
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return std::unexpected("Failed to open file: Launcher " + launcher + " " + path + " failed with " +
                               describe_status(*status));
    return {};
}

} // namespace vornelda::commands::shell
