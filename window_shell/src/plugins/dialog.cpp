#include "window_shell/plugins.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <filesystem>

namespace ws {
namespace {

std::string text_option(const nlohmann::json& options, const char* key) {
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void add_filters(GtkFileChooser* chooser, const nlohmann::json& options) {
    auto filters = options.find("filters");
    if (filters == options.end() || !filters->is_array()) return;
    for (const auto& filter : *filters) {
        if (!filter.is_object()) continue;
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, text_option(filter, "name").c_str());
        if (auto extensions = filter.find("extensions"); extensions != filter.end() && extensions->is_array()) {
            for (const auto& extension : *extensions) {
                if (!extension.is_string()) continue;
                std::string pattern = "*." + extension.get<std::string>();
                gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
                // Patterns are case-sensitive; accept upper-case names too.
                std::string upper = pattern;
                for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                if (upper != pattern) gtk_file_filter_add_pattern(gtk_filter, upper.c_str());
            }
        }
        gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
}

void apply_default_path(GtkFileChooser* chooser, const std::string& default_path, bool saving) {
    if (default_path.empty()) return;
    std::filesystem::path path(default_path);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (saving) {
        if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), ec))
            gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else if (path.has_parent_path()) {
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    }
}

class DialogPlugin final : public Plugin {
public:
    std::string_view name() const override { return "dialog"; }

    std::expected<void, std::string> initialize(ShellServices& services) override {
        services_ = &services;
        return {};
    }

    bool handle(std::string_view command, Invocation& invocation) override {
        if (command != "open" && command != "save") return false;
        const bool saving = command == "save";
        nlohmann::json options = invocation.args().is_object() ? invocation.args().value("options", nlohmann::json::object())
                                                               : nlohmann::json::object();
        if (!options.is_object()) options = nlohmann::json::object();
        ShellServices* services = services_;
        services->run_on_main_thread([services, invocation, options, saving] {
            const bool directory = !saving && options.value("directory", false);
            const bool multiple = !saving && options.value("multiple", false);
            const auto action = saving ? GTK_FILE_CHOOSER_ACTION_SAVE
                                       : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
            std::string title = text_option(options, "title");
            GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
                title.empty() ? nullptr : title.c_str(), GTK_WINDOW(services->main_window()), action,
                saving ? "_Save" : "_Open", "_Cancel");
            auto* chooser = GTK_FILE_CHOOSER(dialog);
            gtk_file_chooser_set_select_multiple(chooser, multiple);
            if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            add_filters(chooser, options);
            apply_default_path(chooser, text_option(options, "defaultPath"), saving);

            nlohmann::json result = nullptr;
            if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_filenames(chooser);
                nlohmann::json paths = nlohmann::json::array();
                for (GSList* item = files; item != nullptr; item = item->next) {
                    auto* name = static_cast<char*>(item->data);
                    paths.push_back(std::string(name));
                    // The pages may use what the user picked, and only that.
                    services->fs_scope().allow_exact(name, saving ? FsAccess::read_write : FsAccess::read);
                    g_free(name);
                }
                g_slist_free(files);
                if (multiple) result = paths;
                else if (!paths.empty()) result = paths.front();
            }
            g_object_unref(dialog);
            invocation.resolve(result);
        });
        return true;
    }

private:
    ShellServices* services_ = nullptr;
};

} // namespace

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }

} // namespace ws
