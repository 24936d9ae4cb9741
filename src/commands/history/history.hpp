#pragma once

// Conversion history: the history folder, the filed presentations in it, and filing a
// newly produced presentation under a unique, time-stamped name.

#include <window_shell/app_handle.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vornelda::commands::history {

// One filed presentation as the history commands hand it to the page.
struct HistoryFile {
    std::string name;             // file name, or "slides.pptx" when it is not valid UTF-8
    std::string path;             // full path, invalid UTF-8 replaced by U+FFFD
    std::uint64_t size = 0;       // bytes
    unsigned __int128 modified = 0; // ms since the Unix epoch; 0 when unknown or before it
};

// The record's JSON object, keys in the order name, path, size, modified.
nlohmann::ordered_json history_file_json(const HistoryFile& file);

// Describes what lies at `path` (symbolic links followed).
// Error: "Unable to inspect history file {path}: {e}".
std::expected<HistoryFile, std::string> history_file_from_path(const std::filesystem::path& path);

// The history folder for one call (the chosen folder with surrounding white space stripped,
// or History in the data folder when none is chosen), created with its parents.
std::expected<std::filesystem::path, std::string> ensure_history_dir(const ws::AppHandle& app,
                                                                     std::optional<std::string> history_dir);

// The kind part of a filed name: ASCII letters, digits, "-" and "_" only; "slides" when empty.
std::string sanitize_source_kind(const std::string& source_kind);

// Removes the working copies of filings (hidden ".vornelda-filing-*" files) in `folder` that have
// not been written to for an hour: what a filing cut off by a killed app left behind. Younger ones
// may belong to a filing under way and stay. Failures are ignored.
void remove_abandoned_working_copies(const std::filesystem::path& folder);

// `get_history_directory`: the history folder's path as text (the folder then exists).
std::expected<std::string, std::string> get_history_directory(const ws::AppHandle& app,
                                                              std::optional<std::string> history_dir);

// `list_history_files`: a JSON array of HistoryFile, newest first.
std::expected<nlohmann::ordered_json, std::string> list_history_files(const ws::AppHandle& app,
                                                                      std::optional<std::string> history_dir);

// `save_history_file`: copies the produced presentation into the history folder and
// answers with the HistoryFile of the copy.
std::expected<nlohmann::ordered_json, std::string> save_history_file(const ws::AppHandle& app,
                                                                     const std::string& source_path,
                                                                     std::optional<std::string> history_dir,
                                                                     const std::string& source_kind);

} // namespace vornelda::commands::history
