#include "commands/history/history.hpp"
#include "commands/history/path_text.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

namespace vornelda::commands::history {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point of the well-formed sequence s[i, i+len), or nothing.
std::optional<char32_t> decode(std::string_view s, std::size_t i, std::size_t len) {
    if (i + len > s.size()) return std::nullopt;
    const std::string_view seq = s.substr(i, len);
    if (!is_valid_utf8(seq)) return std::nullopt;
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(seq[k])); };
    switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

std::size_t lead_length(std::uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    return 2;
}

// Strips Unicode White_Space from both ends; trimming stops at anything that is not
// well-formed UTF-8, which is then kept as it is.
std::string_view strip_white_space(std::string_view s) {
    while (!s.empty()) {
        const std::size_t len = lead_length(static_cast<std::uint8_t>(s.front()));
        const auto c = decode(s, 0, len);
        if (!c || !is_white_space(*c)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
        const auto c = decode(s, start, s.size() - start);
        if (!c || !is_white_space(*c)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

// The folder above `dir` as written (trailing separators set aside), empty when there is
// none to create (a bare relative name or the root).
std::string parent_of(const std::string& dir) {
    std::size_t end = dir.size();
    while (end > 1 && dir[end - 1] == '/') --end;
    const std::size_t slash = dir.rfind('/', end - 1);
    if (slash == std::string::npos) return {};
    std::size_t parent_end = slash;
    while (parent_end > 0 && dir[parent_end - 1] == '/') --parent_end;
    if (parent_end == 0) return {}; // the root
    return dir.substr(0, parent_end);
}

bool is_directory(const std::string& dir) {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir with the missing parents made first, outermost first. An existing folder (or a link
// to one), also one created concurrently, is success. Returns 0 or the error number.
int create_with_parents(const std::string& dir) {
    if (dir.empty()) return 0;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    int err = errno;
    if (err == EEXIST) return is_directory(dir) ? 0 : EEXIST;
    if (err != ENOENT) return err;
    const std::string parent = parent_of(dir);
    if (parent.empty()) return err;
    if (const int parent_err = create_with_parents(parent); parent_err != 0) return parent_err;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    err = errno;
    if (err == EEXIST && is_directory(dir)) return 0;
    return err;
}

} // namespace

std::expected<std::filesystem::path, std::string> ensure_history_dir(const ws::AppHandle& app,
                                                                     std::optional<std::string> history_dir) {
    std::string dir;
    if (history_dir) dir = std::string(strip_white_space(*history_dir));

    if (dir.empty()) {
        auto data = app.app_data_dir();
        if (!data) return std::unexpected("Unable to resolve app data directory: " + data.error());
        dir = (*data / "History").native();
    }

    // The system calls would silently cut the text at a NUL and create a different folder.
    if (dir.find('\0') != std::string::npos)
        return std::unexpected("Unable to create history directory " + lossy_text(dir) +
                               ": file name contained an unexpected NUL byte");

    if (const int err = create_with_parents(dir); err != 0)
        return std::unexpected("Unable to create history directory " + lossy_text(dir) + ": " + os_error_text(err));
    return std::filesystem::path(dir);
}

std::expected<std::string, std::string> get_history_directory(const ws::AppHandle& app,
                                                              std::optional<std::string> history_dir) {
    auto dir = ensure_history_dir(app, std::move(history_dir));
    if (!dir) return std::unexpected(dir.error());
    return path_text(*dir);
}

} // namespace vornelda::commands::history
