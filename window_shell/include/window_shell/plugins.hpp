#pragma once

#include <window_shell/plugin.hpp>
#include <window_shell/plugins/updater.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace ws {

// Native open, save and folder dialogs (GTK). Paths the user picks join the file-system
// scope, each for exactly that path.
std::unique_ptr<Plugin> dialog_plugin();

// exists, mkdir, read_file, write_file within the file-system scope; file bodies travel raw.
std::unique_ptr<Plugin> fs_plugin();

// open: hands an address to the desktop's launcher when it matches
// ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
std::unique_ptr<Plugin> shell_plugin(std::string launcher = "/usr/bin/xdg-open");

// A key-value store kept as JSON files in the application's data folder.
std::unique_ptr<Plugin> store_plugin();

// exit and restart of the application.
std::unique_ptr<Plugin> process_plugin();

// The self-update plugin. It takes its feed and key from the "updater" configuration and
// installs over the folder of `executable` (by default the running executable's), downloading
// no package larger than `package_limit` bytes.
//   check {timeout?: ms (30,000)} → null when the feed offers nothing newer, else
//     {version, currentVersion, notes, date, rawJson}
//   download_and_install {version, onEvent?: event name} → null once the update that the latest
//     check offered (with that version) is in place; events on `onEvent`:
//     {event: "Started", data: {contentLength?}}, {event: "Progress", data: {chunkLength}},
//     {event: "Finished"}
// The restart that follows is the process plugin's; when it cannot start the new version, the
// version that runs goes back in place.
std::unique_ptr<Plugin> updater_plugin(std::filesystem::path executable = {},
                                       std::uint64_t package_limit = updater::default_package_limit);

// Whether the shell plugin's open accepts an address.
bool shell_open_allowed(const std::string& address);

} // namespace ws
