/*
 * Lets the page check a release feed for a newer version and install it in place of the running
 * one. initialize reads the feed addresses, public key and current version from the configuration.
 * check fetches and parses a release, remembers it in found_ and answers with its details.
 * download_and_install accepts only the version the latest check remembered, installs it through
 * the updater library, and registers a way to put the old version back if the restart fails. Both
 * commands run on spawned tasks, so found_ is guarded by a mutex, and a second mutex lets only one
 * install run at a time.
 */
#include "window_shell/plugins.hpp"
#include "window_shell/plugins/updater.hpp"

#include <cstdint>
#include <mutex>

namespace ws {
namespace {

constexpr long default_check_timeout_ms = 30'000;
constexpr std::string_view invalid_release = "Could not fetch a valid release JSON from the remote";

// The page's side of a download: {"event": "Started", "data": {"contentLength": n}},
// {"event": "Progress", "data": {"chunkLength": n}}, then {"event": "Finished"}.
std::string event_payload(std::string_view event, nlohmann::ordered_json data = nullptr) {
    // With no data the payload has no "data" key, as in {"event":"Finished"}; an empty object
    // still gives "data":{}.
    nlohmann::ordered_json payload = {{"event", event}};
    if (!data.is_null()) payload["data"] = std::move(data);
    return payload.dump();
}

class UpdaterPlugin final : public Plugin {
public:
    UpdaterPlugin(std::filesystem::path executable, std::uint64_t package_limit)
        : executable_(std::move(executable)), package_limit_(package_limit) {}

    std::string_view name() const override { return "updater"; }

    std::expected<void, std::string> initialize(ShellServices& services) override {
        services_ = &services;
        if (executable_.empty()) {
            std::error_code ec;
            // With no path given, the executable is found through /proc/self/exe, which is
            // Linux-specific. Its parent folder is what an install replaces.
            executable_ = std::filesystem::read_symlink("/proc/self/exe", ec);
            if (ec) return std::unexpected("the running executable cannot be found: " + ec.message());
        }
        // What an update that was cut short (or one that has finished) left beside the folder.
        updater::remove_stale_staging(executable_.parent_path());
        const auto& plugins = services.context().config.plugins;
        // Without an "updater" section, initialization succeeds but endpoints_ stays empty, and
        // handle then rejects both commands.
        if (!plugins.is_object() || !plugins.contains("updater")) return {};
        const auto& config = plugins["updater"];
        const auto endpoints = config.find("endpoints");
        if (endpoints == config.end() || !endpoints->is_array() || endpoints->empty())
            return std::unexpected(std::string("the update feed has no endpoints"));
        endpoints_.clear();
        for (const auto& endpoint : *endpoints) {
            // One bad endpoint fails the whole initialization rather than being skipped.
            if (!endpoint.is_string() || !updater::address_allowed(endpoint.get<std::string>()))
                return std::unexpected(std::string("update endpoints must be https addresses"));
            endpoints_.push_back(endpoint.get<std::string>());
        }
        if (!config.contains("pubkey") || !config["pubkey"].is_string() || config["pubkey"].get<std::string>().empty())
            return std::unexpected(std::string("the updater has no public key"));
        pubkey_ = config["pubkey"].get<std::string>();
        if (auto key = updater::check_public_key(pubkey_); !key)
            return std::unexpected("the updater's public key is not usable: " + key.error());
        current_version_ = services.context().config.version;
        // The current version must parse now, because check dereferences its parsed form later.
        if (!updater::parse_version(current_version_))
            return std::unexpected("the application's version is not a semantic version: " + current_version_);
        return {};
    }

    bool handle(std::string_view command, Invocation& invocation) override {
        if (command != "check" && command != "download_and_install") return false;
        if (endpoints_.empty()) {
            invocation.reject("the updater is not configured");
            return true;
        }
        // Both block on the network: they run as tasks, never on the delivery thread.
        auto app = services_->app();
        // The lambdas copy the invocation and capture this, so the plugin must outlive the spawned
        // tasks.
        if (command == "check")
            app->spawn([this, invocation] { check(invocation); });
        else
            app->spawn([this, invocation, app] { install(invocation, app); });
        return true;
    }

private:
    void check(const Invocation& invocation) {
        long timeout = default_check_timeout_ms;
        if (const auto& args = invocation.args(); args.is_object() && args.contains("timeout")) {
            if (!args["timeout"].is_number() || args["timeout"].get<double>() <= 0)
                return invocation.reject("invalid args `timeout` for command `check`: expected a positive number");
            // A fractional timeout is truncated to whole milliseconds, so 2500.9 becomes 2500.
            timeout = static_cast<long>(args["timeout"].get<double>());
        }
        std::string last_error;
        std::optional<updater::Release> release;
        // Endpoints are tried in order, and the first that both downloads and parses wins;
        // last_error holds only the final failure.
        for (const auto& endpoint : endpoints_) {
            auto body = updater::fetch_text(endpoint, timeout);
            auto parsed = body ? updater::parse_release(*body) : std::unexpected(body.error());
            if (parsed) {
                release = std::move(*parsed);
                break;
            }
            last_error = parsed.error();
        }
        // Only what the latest check offers can be installed.
        forget_found();
        // The remembered release is cleared before any answer, so a failed check, or one that
        // finds nothing newer, also leaves nothing to install.
        if (!release) return invocation.reject(std::string(invalid_release) + ": " + last_error);

        const auto offered = *updater::parse_version(release->version);
        // An offer equal to or older than the running version answers null; for example, 1.4.0
        // offered while 1.4.0 runs.
        if (updater::compare_versions(offered, *updater::parse_version(current_version_)) <= 0)
            return invocation.resolve_null();
        if (!release->url)
            return invocation.reject("the release " + release->version + " has no package for " +
                                     std::string(updater::platform_key));

        // rawJson passes the whole feed document on to the page; absent notes or date become null.
        const nlohmann::ordered_json update = {
            {"version", release->version},
            {"currentVersion", current_version_},
            {"notes", release->notes ? nlohmann::ordered_json(*release->notes) : nullptr},
            {"date", release->pub_date ? nlohmann::ordered_json(*release->pub_date) : nullptr},
            {"rawJson", release->document}};
        {
            std::lock_guard lock(mutex_);
            found_ = std::move(*release);
        }
        invocation.resolve(update);
    }

    void forget_found() {
        std::lock_guard lock(mutex_);
        found_.reset();
    }

    void install(const Invocation& invocation, const AppHandlePtr& app) {
        auto version = invocation.string_arg("version");
        if (!version) return invocation.reject(version.error());
        auto channel = invocation.optional_string_arg("onEvent");
        if (!channel) return invocation.reject(channel.error());
        std::optional<updater::Release> release;
        {
            std::lock_guard lock(mutex_);
            // The copy is taken under the lock, so a check running at the same time cannot change
            // it mid-read. The version must match exactly as text.
            if (found_ && found_->version == *version) release = found_;
        }
        if (!release) return invocation.reject(std::string("the update is unknown; check for updates again"));

        // try_to_lock refuses a second install at once instead of queueing it behind the first.
        std::unique_lock busy(install_mutex_, std::try_to_lock);
        if (!busy.owns_lock()) return invocation.reject(std::string("an update is already being installed"));

        // Without an onEvent channel, the events are still built but not sent.
        auto send = [&](std::string payload) {
            if (*channel) app->emit(**channel, std::move(payload));
        };
        updater::DownloadEvents events;
        // The callbacks capture locals by reference, which works because download_and_install runs
        // them before it returns.
        events.started = [&](std::optional<std::uint64_t> length) {
            nlohmann::ordered_json data = nlohmann::ordered_json::object();
            if (length) data["contentLength"] = *length;
            send(event_payload("Started", data));
        };
        events.progress = [&](std::uint64_t length) { send(event_payload("Progress", {{"chunkLength", length}})); };
        // The download ends before the package is checked and put in place.
        events.finished = [&] { send(event_payload("Finished")); };
        // A missing signature becomes an empty string, which download_and_install rejects before
        // any download.
        const updater::PackageOffer offer{release->version, *release->url, release->signature.value_or(""),
                                          release->size};
        auto replaced = updater::download_and_install(offer, pubkey_, executable_, package_limit_, events);
        if (!replaced) return invocation.reject(replaced.error());
        // Until the restart has started the new version, the one that runs now stays whole, and
        // goes back in place when that start cannot be made.
        auto kept = std::make_shared<updater::ReplacedVersion>(std::move(*replaced));
        // The shared pointer lets the restart callback own the replaced version, and with it the
        // folder lock, for as long as the services keep that callback.
        services_->on_failed_restart([kept, installed = executable_.parent_path()] { return kept->put_back(installed); });
        invocation.resolve_null();
    }

    ShellServices* services_ = nullptr;
    std::filesystem::path executable_;
    std::uint64_t package_limit_;
    std::vector<std::string> endpoints_;
    std::string pubkey_;
    std::string current_version_;
    std::mutex mutex_;
    std::optional<updater::Release> found_;  // what the latest check offered
    std::mutex install_mutex_;
};

} // namespace

std::unique_ptr<Plugin> updater_plugin(std::filesystem::path executable, std::uint64_t package_limit) {
    return std::make_unique<UpdaterPlugin>(std::move(executable), package_limit);
}

} // namespace ws
