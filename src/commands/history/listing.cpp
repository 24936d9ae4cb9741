/*
 * Lists the presentations filed in the history folder as a JSON array, newest first. The folder
 * comes from ensure_history_dir, so it is created when absent, and abandoned working copies are
 * removed before reading. Each entry whose name has a pptx extension, in any letter case, is
 * described by history_file_from_path, the records are sorted by modification time and turned into
 * JSON by history_file_json. A failure to read the folder or to describe one file fails the whole
 * answer.
 */
#include "commands/history/history.hpp"
#include "commands/history/path_text.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

namespace vornelda::commands::history {
namespace {

// The name's extension is the part after its last "." when something stands before that
// ".": ".pptx" has none, "..pptx" has "pptx", "deck.pptx." an empty one.
bool has_pptx_extension(std::string_view name) {
    if (name == "..") return false;
    const std::size_t dot = name.rfind('.');
    // A last dot at index 0 means the whole name is a hidden name such as ".pptx", which has no
    // extension; "deck.PPTX" gives dot 4 and ext "PPTX", lowered to match.
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = name.substr(dot + 1);
    constexpr std::string_view pptx = "pptx";
    if (ext.size() != pptx.size()) return false;
    for (std::size_t i = 0; i < ext.size(); ++i) {
        char c = ext[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != pptx[i]) return false;
    }
    return true;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

std::expected<nlohmann::ordered_json, std::string> list_history_files(const ws::AppHandle& app,
                                                                      std::optional<std::string> history_dir) {
    auto folder = ensure_history_dir(app, std::move(history_dir));
    if (!folder) return std::unexpected(folder.error());
    remove_abandoned_working_copies(*folder);

    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder->c_str()));
    if (!dir) {
        const int err = errno;
        return std::unexpected("Unable to read history directory " + path_text(*folder) + ": " + os_error_text(err));
    }

    std::vector<HistoryFile> files;
    for (;;) {
        // readdir returns null both at the end and on error; only a changed errno tells the two
        // apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (const int err = errno; err != 0)
                return std::unexpected("Unable to read history entry: " + os_error_text(err));
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!has_pptx_extension(name)) continue;
        // An entry that cannot be inspected, including one removed after readdir returned it, ends
        // the listing with that error.
        auto file = history_file_from_path(*folder / std::string(name));
        if (!file) return std::unexpected(file.error());
        files.push_back(std::move(*file));
    }

    // Equal times keep the listing's order, so the answer does not shuffle between calls.
    std::stable_sort(files.begin(), files.end(),
                     [](const HistoryFile& a, const HistoryFile& b) { return a.modified > b.modified; });

    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& file : files) list.push_back(history_file_json(file));
    return list;
}

} // namespace vornelda::commands::history
