/*
 * Wraps POSIX file writing and recursive directory creation as std::expected results whose error
 * is the system's message text. write_whole_file holds the descriptor in UniqueFd, so each early
 * return closes it.
 */
#include "sidecar/base/whole_file.hpp"

#include "sidecar/base/text.hpp"
#include "sidecar/base/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vornelda::sidecar {

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view content) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(system_error_text(errno));
    const char* data = content.data();
    std::size_t left = content.size();
    // write may accept fewer bytes than asked or be interrupted by a signal, so the loop advances
    // by what was written and retries on EINTR.
    while (left > 0) {
        const ssize_t written = ::write(fd.get(), data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error_text(errno));
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // The descriptor is released from UniqueFd and closed here, so a failing close is reported
    // instead of ignored.
    if (::close(fd.release()) != 0) return std::unexpected(system_error_text(errno));
    return {};
}

std::expected<void, std::string> create_folder_all(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

} // namespace vornelda::sidecar
