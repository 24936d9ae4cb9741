/*
 * Answers the page's "open" command by checking the address against a scheme rule, then handing it
 * to a configured launcher program and reporting how that program ended. ShellPlugin keeps only
 * the launcher name. shell_open_allowed holds the address rule, and the launch helper turns the
 * launcher's wait status into success or an error message.
 */
#include "window_shell/plugins.hpp"

#include "window_shell/launcher.hpp"

#include <sys/wait.h>

#include <regex>

namespace ws {
namespace {

// Opens the address with the launcher and waits for it to hand the address over.
std::expected<void, std::string> launch(const std::string& launcher, const std::string& address) {
    auto status = run_launcher(launcher, address);
    if (!status) return std::unexpected(status.error());
    // Only a normal exit with code 0 counts as opened; a nonzero code or a death by signal becomes
    // the error text.
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
    return std::unexpected("Launcher " + launcher + " " + address + " failed with " + describe_wait_status(*status));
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
