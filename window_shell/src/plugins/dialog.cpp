/*
 * Provides the "dialog" plugin, which answers "open" and "save" with a native GTK file chooser.
 * handle copies the options and the invocation into a task run on the main thread. That task
 * builds the chooser, its filters and its starting location, runs it, and resolves with null, one
 * path or an array. On save, the active filter's extension may be added to the typed name, and if
 * that changes the name to an existing file the user is asked again. Every chosen path is granted
 * to the pages through the fs scope: read for open, read-write for save.
 */
#include "window_shell/plugins.hpp"
#include "window_shell/plugins/save_name.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <filesystem>
#include <utility>
#include <vector>

namespace ws {
namespace {

// Returns an empty string when the key is absent or not a string, so callers need no extra checks.
std::string text_option(const nlohmann::json& options, const char* key) {
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Each filter the dialog shows, with the extension a name typed without one receives under it.
using FilterExtensions = std::vector<std::pair<GtkFileFilter*, std::string>>;

// Each object in options.filters becomes a named filter with one "*.ext" pattern per string
// extension. The first extension other than "*" is remembered as the one added to names typed
// under that filter. Non-object filters and non-string extensions are skipped.
FilterExtensions add_filters(GtkFileChooser* chooser, const nlohmann::json& options) {
    FilterExtensions added;
    auto filters = options.find("filters");
    if (filters == options.end() || !filters->is_array()) return added;
    for (const auto& filter : *filters) {
        if (!filter.is_object()) continue;
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, text_option(filter, "name").c_str());
        std::string first_extension;
        if (auto extensions = filter.find("extensions"); extensions != filter.end() && extensions->is_array()) {
            for (const auto& extension : *extensions) {
                if (!extension.is_string()) continue;
                if (first_extension.empty() && extension.get<std::string>() != "*")
                    first_extension = extension.get<std::string>();
                std::string pattern = "*." + extension.get<std::string>();
                gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
                // Patterns are case-sensitive; accept upper-case names too.
                std::string upper = pattern;
                for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                // "*.png" also gets "*.PNG"; a pattern that is already upper case, such as
                // "*.PNG", is added only once.
                if (upper != pattern) gtk_file_filter_add_pattern(gtk_filter, upper.c_str());
            }
        }
        gtk_file_chooser_add_filter(chooser, gtk_filter);
        added.emplace_back(gtk_filter, std::move(first_extension));
    }
    return added;
}

// The extension of the filter the user left active, or of the first one.
std::string active_extension(GtkFileChooser* chooser, const FilterExtensions& filters) {
    if (filters.empty()) return {};
    GtkFileFilter* active = gtk_file_chooser_get_filter(chooser);
    for (const auto& [filter, extension] : filters)
        if (filter == active) return extension;
    // When the active filter is none of those added here, the first filter's extension is used.
    return filters.front().second;
}

// GTK confirmed the name the user typed; the name written differs, so the question is asked
// again about that one, in GTK's own words.
bool confirm_replace(GtkWindow* parent, const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const std::string folder = path.parent_path().filename().string();
    GtkWidget* question = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                 GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                                 "A file named “%s” already exists.  Do you want to replace it?",
                                                 name.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question),
                                             "The file already exists in “%s”.  Replacing it will overwrite its contents.",
                                             folder.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(question), "_Cancel", GTK_RESPONSE_CANCEL, "_Replace", GTK_RESPONSE_ACCEPT, nullptr);
    // Cancel is the default response, so pressing Enter does not overwrite the file.
    gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
    const bool replace = gtk_dialog_run(GTK_DIALOG(question)) == GTK_RESPONSE_ACCEPT;
    gtk_widget_destroy(question);
    return replace;
}

// A directory becomes the starting folder. For a save, a file path sets the folder, if its parent
// exists, and the suggested name. For an open, only the parent folder is used.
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
        // A non-object args value and a non-object "options" value both end up as an empty object.
        nlohmann::json options = invocation.args().is_object() ? invocation.args().value("options", nlohmann::json::object())
                                                               : nlohmann::json::object();
        if (!options.is_object()) options = nlohmann::json::object();
        ShellServices* services = services_;
        // The task captures the invocation and options by value because it runs later on the main
        // thread, after handle has already returned true.
        services->run_on_main_thread([services, invocation, options, saving] {
            // The directory and multiple options apply only when opening.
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
            // GTK asks about overwriting the name the user typed; confirm_replace covers a name
            // changed by the filter extension.
            if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            const FilterExtensions filters = add_filters(chooser, options);
            apply_default_path(chooser, text_option(options, "defaultPath"), saving);

            nlohmann::json result = nullptr;
            // The dialog runs again only after a declined replace question. Any response other
            // than accept leaves the result null.
            while (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_filenames(chooser);
                std::vector<std::string> chosen;
                for (GSList* item = files; item != nullptr; item = item->next) {
                    auto* name = static_cast<char*>(item->data);
                    chosen.emplace_back(name);
                    // GTK hands over each file name, so it is freed here after being copied.
                    g_free(name);
                }
                g_slist_free(files);
                if (saving && !chosen.empty()) {
                    const std::string typed = chosen.front();
                    // Only the first chosen name is adjusted, because a save returns a single
                    // path.
                    chosen.front() = with_filter_extension(typed, active_extension(chooser, filters));
                    std::error_code ec;
                    // The question is asked only when the name actually changed and the new name
                    // already exists.
                    if (chosen.front() != typed && std::filesystem::exists(chosen.front(), ec) &&
                        !confirm_replace(GTK_WINDOW(services->main_window()), chosen.front())) {
                        // Declined: back to the chooser, as after declining GTK's own question.
                        const std::filesystem::path back(typed);
                        gtk_file_chooser_set_current_folder(chooser, back.parent_path().c_str());
                        gtk_file_chooser_set_current_name(chooser, back.filename().c_str());
                        continue;
                    }
                }
                nlohmann::json paths = nlohmann::json::array();
                for (const auto& path : chosen) {
                    paths.push_back(path);
                    // The pages may use what the user picked, and only that.
                    services->fs_scope().allow_exact(path, saving ? FsAccess::read_write : FsAccess::read);
                }
                // With multiple set, the result is always an array, possibly empty; otherwise it
                // is the first path or null.
                if (multiple) result = paths;
                else if (!paths.empty()) result = paths.front();
                break;
            }
            g_object_unref(dialog);
            // The invocation is resolved on the main thread, after the dialog has been released.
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
