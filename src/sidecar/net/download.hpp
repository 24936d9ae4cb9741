#pragma once

#include "settings/settings.hpp"

#include <window_shell/app_handle.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornelda::sidecar {

// The part file of a download: `destination` with its last extension replaced by "download"
// (python-3.12-runtime.tar.gz -> python-3.12-runtime.tar.download).
std::filesystem::path download_part_path(const std::filesystem::path& destination);

// Fetches `url` to `destination`, resuming from the part file, and reports "downloading" records of
// "setup-progress" in the band start_percent..end_percent. Blocks the calling thread.
//
// - A destination already there with `expected_size` bytes (any size when 0) is accepted without a
//   request: one record at end_percent.
// - `expected_size` 0 means no size check; the body may then bring at most `max_size` bytes.
//   `expected_sha256` (lower- or upper-case hex; empty = none) must match the complete file before
//   it is moved into place, and an existing destination that does not match it is fetched again.
// - A part file is resumed with Range when it is shorter than `expected_size`, or, with no size
//   known, whenever a digest is pinned (the digest then decides). A body that runs past
//   `expected_size` (or `max_size` without one) stops at once and its part file is removed.
// - The platform proxy applies; redirects are followed (from an https address only to https
//   addresses); each attempt has 900 s in total.
// Errors (exact texts): "Failed to read {destination}: {e}", "Failed to replace partial
// {destination}: {e}", "Failed to create {parent}: {e}", "Failed to download {message}: {e}",
// "{message} download failed: HTTP {code} {reason}", "Failed to open {part}: {e}",
// "Failed to write {part}: {e}", "Failed while downloading {message}: {e}",
// "Failed to read {part}: {e}", "{message} has unexpected size: got {size}, expected {expected}",
// "{message} has unexpected size: got more than {expected}, expected {expected}",
// "{message} has unexpected size: got more than {max_size}, expected at most {max_size}",
// "{destination file name} has unexpected SHA-256: got {hex}, expected {hex}" (the part file is
// removed),
// "Failed to move {part} to {destination}: {e}".
std::expected<void, std::string> download_file_with_progress(ws::AppHandle& app, std::string_view url,
                                                             const std::filesystem::path& destination,
                                                             std::uint64_t expected_size, std::string_view phase,
                                                             std::string_view message, std::uint8_t start_percent,
                                                             std::uint8_t end_percent,
                                                             std::string_view expected_sha256 = {},
                                                             std::uint64_t max_size =
                                                                 settings::DEFAULT_DOWNLOAD_MAX_SIZE);

// The same, with url, expected size, digest and largest size taken from a download setting.
std::expected<void, std::string> download_file_with_progress(ws::AppHandle& app,
                                                             const settings::DownloadSetting& source,
                                                             const std::filesystem::path& destination,
                                                             std::string_view phase, std::string_view message,
                                                             std::uint8_t start_percent, std::uint8_t end_percent);

// The total size in a Content-Range value: the text after the last "/" (all of it when there is
// none), trimmed, as an unsigned decimal (a leading "+" allowed). "bytes 0-99/*" gives nullopt.
std::optional<std::uint64_t> parse_content_range_total(std::string_view value);

// Lower-case hex SHA-256 of a file's contents; the error is "Failed to read {path}: {e}".
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

} // namespace vornelda::sidecar
