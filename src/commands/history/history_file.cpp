#include "commands/history/history.hpp"
#include "commands/history/path_text.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <string_view>

namespace vornelda::commands::history {
namespace {

// The last component once trailing separators and "." components are set aside; nothing
// for the root, an empty path, or a path ending in "..".
std::optional<std::string_view> final_component(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(i, slash - i);
        if (!part.empty() && part != ".") last = part;
        i = slash + 1;
    }
    if (!last || *last == "..") return std::nullopt;
    return last;
}

unsigned __int128 modified_ms(const struct stat& st) {
    const auto& t = st.st_mtim;
    if (t.tv_sec < 0 || t.tv_nsec < 0) return 0;
    return static_cast<unsigned __int128>(t.tv_sec) * 1000u + static_cast<unsigned __int128>(t.tv_nsec / 1000000);
}

} // namespace

nlohmann::ordered_json history_file_json(const HistoryFile& file) {
    // A JSON number holds at most 64 bits; file systems keep times far below that bound
    // (ext4 ends in the year 2446), so saturating only guards against a corrupt time.
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t modified = file.modified > max ? max : static_cast<std::uint64_t>(file.modified);
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["name"] = file.name;
    json["path"] = file.path;
    json["size"] = file.size;
    json["modified"] = modified;
    return json;
}

std::expected<HistoryFile, std::string> history_file_from_path(const std::filesystem::path& path) {
    const std::string& native = path.native();
    struct stat first {};
    const int err = native.find('\0') != std::string::npos ? EINVAL
                    : ::stat(native.c_str(), &first) == 0 ? 0
                                                           : errno;
    if (err != 0)
        return std::unexpected("Unable to inspect history file " + lossy_text(native) + ": " + os_error_text(err));

    HistoryFile file;
    file.size = static_cast<std::uint64_t>(first.st_size);
    const auto component = final_component(native);
    file.name = component && is_valid_utf8(*component) ? std::string(*component) : std::string("slides.pptx");
    file.path = lossy_text(native);

    // The time comes from its own query so that a file removed in between still gets a
    // record (with no time) rather than failing the whole answer.
    struct stat second {};
    file.modified = ::stat(native.c_str(), &second) == 0 ? modified_ms(second) : 0;
    return file;
}

} // namespace vornelda::commands::history
