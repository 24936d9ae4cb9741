#include "window_shell/plugins.hpp"

namespace ws {
namespace {

class ProcessPlugin final : public Plugin {
public:
    std::string_view name() const override { return "process"; }
    std::expected<void, std::string> initialize(ShellServices& services) override {
        services_ = &services;
        return {};
    }
    bool handle(std::string_view command, Invocation& invocation) override {
        if (command == "exit") {
            const auto& args = invocation.args();
            int code = args.is_object() && args.contains("code") && args["code"].is_number_integer()
                           ? args["code"].get<int>()
                           : 0;
            invocation.resolve_null();
            services_->exit(code);
            return true;
        }
        if (command == "restart") {
            // A restart that works is never answered: the page goes with the process. One that
            // cannot start the executable leaves the process running and says why.
            services_->restart([invocation](std::string reason) { invocation.reject(std::move(reason)); });
            return true;
        }
        return false;
    }

private:
    ShellServices* services_ = nullptr;
};

} // namespace

std::unique_ptr<Plugin> process_plugin() { return std::make_unique<ProcessPlugin>(); }

} // namespace ws
