#include "window_shell/plugins.hpp"

namespace ws {
namespace {

class UpdaterPlugin final : public Plugin {
public:
    std::string_view name() const override { return "updater"; }
    std::expected<void, std::string> initialize(ShellServices& services) override {
        const auto& plugins = services.context().config.plugins;
        if (!plugins.is_object() || !plugins.contains("updater")) return {};
        const auto& config = plugins["updater"];
        const auto endpoints = config.find("endpoints");
        if (endpoints == config.end() || !endpoints->is_array() || endpoints->empty())
            return std::unexpected(std::string("the update feed has no endpoints"));
        for (const auto& endpoint : *endpoints)
            if (!endpoint.is_string() || !endpoint.get<std::string>().starts_with("https://"))
                return std::unexpected(std::string("update endpoints must be https addresses"));
        if (!config.contains("pubkey") || !config["pubkey"].is_string() || config["pubkey"].get<std::string>().empty())
            return std::unexpected(std::string("the updater has no public key"));
        return {};
    }
    // The update check, download and install are not part of this build yet.
    bool handle(std::string_view, Invocation&) override { return false; }
};

} // namespace

std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

} // namespace ws
