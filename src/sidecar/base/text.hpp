#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Small text helpers shared by the engine's modules: UTF-8 checks, the lossy conversions used for
// paths in error texts, and the quoted form used in log lines.
namespace vornelda::sidecar {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A path as text for messages: its bytes, with ill-formed UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// `text` between double quotes with double quotes, backslashes and control characters escaped
// (\" \\ \n \r \t, others as \u{XX}); the form in which log lines show paths.
std::string debug_quoted(std::string_view text);

// `text` without Unicode white space at either end (input must be valid UTF-8; ASCII white space
// is always recognised).
std::string_view trim_unicode_whitespace(std::string_view text);

// The system's error text for an errno value (e.g. "No such file or directory").
std::string system_error_text(int errno_value);

} // namespace vornelda::sidecar
