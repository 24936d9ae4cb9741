#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vornelda::sidecar {

// Path of the staging folder used for `top`: ".extract-{top with '/' -> '-'}" in `parent`.
std::filesystem::path extraction_staging_dir(const std::filesystem::path& parent, std::string_view top);

// Unpacks a tar archive with /usr/bin/tar ("-xzf" when `gzip`, else "-xf") into a staging folder
// beside `destination`, checks that the folder `top` came out of it, replaces `destination` with
// that folder and removes the staging folder. Blocks until tar ends.
//
// Nothing from the archive may land outside its folder: the member names are listed first and an
// absolute name or one with a ".." part refuses the whole archive before anything is unpacked;
// after unpacking, a symbolic link in `top` whose target is absolute or resolves outside `top`
// refuses it too (the staging folder is removed, `destination` is left as it was).
//
// Errors (exact texts):
// "Invalid destination {destination}", "Failed to create {parent}: {e}",
// "Failed to create {staging}: {e}", "Failed to run tar: {e}", "Failed to extract {archive}",
// "Archive {archive} has a member outside its folder: {name}",
// "Archive {archive} did not contain expected root {top}",
// "Archive {archive} has a link pointing outside its folder: {link} -> {target}",
// "Failed to install extracted runtime/model {extracted} -> {destination}: {e}".
std::expected<void, std::string> extract_archive(const std::filesystem::path& archive, std::string_view top,
                                                 const std::filesystem::path& destination, bool gzip);

} // namespace vornelda::sidecar
