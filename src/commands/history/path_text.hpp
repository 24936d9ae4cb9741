#pragma once

// Turning paths and system errors into the text of history records and error messages.

#include <filesystem>
#include <string>
#include <string_view>

namespace vornelda::commands::history {

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by one U+FFFD.
std::string lossy_text(std::string_view bytes);
inline std::string path_text(const std::filesystem::path& path) { return lossy_text(std::string_view(path.native())); }

bool is_valid_utf8(std::string_view bytes);

// "{description} (os error {n})" for a system error number.
std::string os_error_text(int error_number);

} // namespace vornelda::commands::history
