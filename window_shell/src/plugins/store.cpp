/*
 * Keeps key-value stores for the page as JSON objects in files under the application's data
 * folder. Each command names a file by a relative path; the plugin resolves that path, loads the
 * file once into an in-memory cache keyed by the full path, and serves reads from that cache.
 * Commands that change a store, and "save", write the whole object back through a temporary file
 * before answering. One mutex covers the cache and every command's use of it.
 */
#include "window_shell/plugins.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace ws {
namespace {

using ordered = nlohmann::ordered_json;

class StorePlugin final : public Plugin {
public:
    std::string_view name() const override { return "store"; }

    std::expected<void, std::string> initialize(ShellServices& services) override {
        app_ = services.app();
        return {};
    }

    bool handle(std::string_view command, Invocation& invocation) override {
        static const std::set<std::string_view> known = {"load", "get_store", "get", "set", "has", "delete",
                                                         "clear", "reset", "keys", "values", "entries",
                                                         "length", "save", "reload"};
        if (!known.contains(command)) return false;
        const auto& args = invocation.args();
        // The path is checked before the lock is taken; a bad path is answered here and still
        // counts as handled.
        auto file = store_file(args);
        if (!file) {
            invocation.reject(file.error());
            return true;
        }
        std::lock_guard lock(mutex_);
        // Only "reload" rereads the file; every other command uses the cached object, so changes
        // made to the file outside this plugin are not seen until then.
        ordered& data = loaded(*file, command == "reload");
        // A missing or non-string key becomes the empty string.
        const std::string key = args.is_object() && args.contains("key") && args["key"].is_string()
                                    ? args["key"].get<std::string>()
                                    : std::string();
        if (command == "load" || command == "get_store" || command == "reload") {
            // These three answer with the file's last path component, so "profiles/main.json"
            // gives "main.json"; their real work is the loading done above.
            invocation.resolve(ordered(file->filename().string()));
        } else if (command == "get") {
            invocation.resolve(data.contains(key) ? data[key] : ordered());
        } else if (command == "has") {
            invocation.resolve(ordered(data.contains(key)));
        } else if (command == "set") {
            data[key] = args.is_object() && args.contains("value") ? ordered(args["value"]) : ordered();
            answer_saved(*file, data, invocation, ordered());
        } else if (command == "delete") {
            bool removed = data.erase(key) > 0;
            answer_saved(*file, data, invocation, ordered(removed));
        } else if (command == "clear" || command == "reset") {
            data = ordered::object();
            answer_saved(*file, data, invocation, ordered());
        } else if (command == "keys" || command == "values" || command == "entries") {
            ordered out = ordered::array();
            // ordered_json keeps insertion order, so keys come back in the order they were first
            // set or read from the file; entries are [key, value] pairs.
            for (const auto& [k, v] : data.items()) {
                if (command == "keys") out.push_back(k);
                else if (command == "values") out.push_back(v);
                else out.push_back(ordered::array({k, v}));
            }
            invocation.resolve(out);
        } else if (command == "length") {
            invocation.resolve(ordered(data.size()));
        } else {
            // Only "save" reaches this branch: it writes the cached object unchanged.
            answer_saved(*file, data, invocation, ordered());
        }
        return true;
    }

private:
    // Store files live in the data folder; a name may not climb out of it.
    std::expected<std::filesystem::path, std::string> store_file(const nlohmann::json& args) const {
        auto it = args.is_object() ? args.find("path") : args.end();
        if (it == args.end() || !it->is_string()) return std::unexpected(std::string("store: missing path"));
        std::filesystem::path relative(it->get<std::string>());
        // Any ".." component is refused, even one that would stay inside, such as "a/../b". An
        // absolute path would replace the data folder when joined below.
        if (relative.empty() || relative.is_absolute()) return std::unexpected("store: invalid path " + relative.string());
        for (const auto& part : relative)
            if (part == "..") return std::unexpected("store: invalid path " + relative.string());
        auto dir = app_->app_data_dir();
        if (!dir) return std::unexpected(dir.error());
        return *dir / relative;
    }

    ordered& loaded(const std::filesystem::path& file, bool force) {
        auto it = stores_.find(file);
        if (it != stores_.end() && !force) return it->second;
        ordered data = ordered::object();
        std::ifstream in(file);
        if (in) {
            // Parsing runs without exceptions. Bad JSON yields a discarded value, and that value,
            // like a valid non-object such as an array, is replaced by an empty object, as is a
            // missing file.
            data = ordered::parse(in, nullptr, false);
            if (data.is_discarded() || !data.is_object()) data = ordered::object();
        }
        // std::map keeps references valid across later inserts, so the returned reference stays
        // usable while the caller holds the lock.
        return stores_[file] = std::move(data);
    }

    static void answer_saved(const std::filesystem::path& file, const ordered& data, Invocation& invocation,
                             const ordered& result) {
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        // Writing beside the target and renaming over it means a failed write leaves the old file
        // as it was.
        const auto temp = file.string() + ".tmp";
        {
            std::ofstream out(temp, std::ios::trunc);
            out << data.dump(2);
            if (!out) {
                invocation.reject("store: failed to write " + file.string());
                return;
            }
        }
        std::filesystem::rename(temp, file, ec);
        if (ec) invocation.reject("store: failed to write " + file.string() + ": " + ec.message());
        else invocation.resolve(result);
    }

    AppHandlePtr app_;
    std::mutex mutex_;
    std::map<std::filesystem::path, ordered> stores_;
};

} // namespace

std::unique_ptr<Plugin> store_plugin() { return std::make_unique<StorePlugin>(); }

} // namespace ws
