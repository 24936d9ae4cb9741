#include "window_shell/plugins.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

extern char** environ;

namespace ws {
namespace {

// Starts the launcher with the address as its only argument (no shell), its standard streams
// on the null device, and waits for it.
std::expected<void, std::string> launch(const std::string& launcher, const std::string& address) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // No descriptor of the application leaks into the launcher, and the broken-pipe signal,
    // ignored here, is back at its default there.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv{const_cast<char*>(launcher.c_str()), const_cast<char*>(address.c_str()), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, launcher.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return std::unexpected("Launcher " + launcher + " " + address + " failed with " +
                           (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                              : "signal " + std::to_string(WTERMSIG(status))));
}

class ShellPlugin final : public Plugin {
public:
    explicit ShellPlugin(std::string launcher) : launcher_(std::move(launcher)) {}
    std::string_view name() const override { return "shell"; }

    bool handle(std::string_view command, Invocation& invocation) override {
        if (command != "open") return false;
        const auto& args = invocation.args();
        auto it = args.is_object() ? args.find("path") : args.end();
        if (it == args.end() || !it->is_string()) {
            invocation.reject("open: missing path");
            return true;
        }
        const std::string address = it->get<std::string>();
        if (!shell_open_allowed(address)) {
            invocation.reject("open: " + address + " does not match ^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+");
            return true;
        }
        auto launched = launch(launcher_, address);
        if (!launched) invocation.reject("Failed to open " + address + ": " + launched.error());
        else invocation.resolve_null();
        return true;
    }

private:
    std::string launcher_;
};

} // namespace

bool shell_open_allowed(const std::string& address) {
    static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    return std::regex_search(address, pattern);
}

std::unique_ptr<Plugin> shell_plugin(std::string launcher) { return std::make_unique<ShellPlugin>(std::move(launcher)); }

} // namespace ws
