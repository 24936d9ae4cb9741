#include "commands/history/filing.hpp"
#include "commands/history/path_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

namespace vornelda::commands::history {
namespace {

bool passes_kind_filter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now and reports the close's own error (0 when none).
    int close() {
        if (fd_ < 0) return 0;
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 || errno == EINTR ? 0 : errno;
    }
    void reset() { (void)close(); }

private:
    int fd_;
};

// Copies the rest of `from` into `to`; 0 or the error number.
int copy_contents(int from, int to) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got == 0) return 0;
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += put;
        }
    }
}

bool name_taken(const std::filesystem::path& candidate) {
    struct stat st {};
    // lstat, so that a link pointing nowhere still takes its name: creating through it would
    // write somewhere outside the history folder.
    return ::lstat(candidate.c_str(), &st) == 0;
}

} // namespace

std::string sanitize_source_kind(const std::string& source_kind) {
    std::string kind;
    for (const char c : source_kind)
        if (passes_kind_filter(c)) kind.push_back(c);
    return kind.empty() ? std::string("slides") : kind;
}

std::expected<HistoryFile, std::string> file_into_history(const ws::AppHandle& app, const std::string& source_path,
                                                          std::optional<std::string> history_dir,
                                                          const std::string& source_kind,
                                                          std::chrono::system_clock::time_point now) {
    const std::string not_found = "Generated file not found: " + lossy_text(source_path);
    struct stat source_status {};
    if (source_path.find('\0') != std::string::npos || ::stat(source_path.c_str(), &source_status) != 0)
        return std::unexpected(not_found);

    auto folder = ensure_history_dir(app, std::move(history_dir));
    if (!folder) return std::unexpected(folder.error());

    const auto since_epoch = now.time_since_epoch();
    if (since_epoch.count() < 0)
        return std::unexpected(std::string("System time error: the system clock reads earlier than the Unix epoch"));
    const std::uint64_t ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());

    const std::string stem = "vornelda-" + sanitize_source_kind(source_kind) + "-" + std::to_string(ms);
    std::int64_t number = 0; // 0 stands for the unnumbered name
    const auto candidate = [&] {
        return *folder / (number == 0 ? stem + ".pptx" : stem + "-" + std::to_string(number) + ".pptx");
    };
    const auto next_free = [&] {
        std::filesystem::path destination = candidate();
        while (name_taken(destination) && number < INT_MAX) {
            ++number;
            destination = candidate();
        }
        return destination;
    };

    std::filesystem::path destination = next_free();
    const auto save_error = [&](const std::string& cause) {
        return std::unexpected("Unable to save history file " + path_text(destination) + ": " + cause);
    };

    // Non-blocking so that a pipe given as the source is refused instead of waiting forever.
    Fd source(::open(source_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!source) return save_error(os_error_text(errno));
    struct stat opened {};
    if (::fstat(source.get(), &opened) != 0) return save_error(os_error_text(errno));
    if (!S_ISREG(opened.st_mode)) return save_error("the source is not a regular file");
    const int flags = ::fcntl(source.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(source.get(), F_SETFL, flags & ~O_NONBLOCK);

    // Created exclusively: a name that appears after the free-name test (another filing in
    // the same millisecond, a second running copy of the app) is skipped, never overwritten.
    int created = -1;
    for (;;) {
        created = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (created >= 0) break;
        const int err = errno;
        if (err != EEXIST || number >= INT_MAX) return save_error(os_error_text(err));
        ++number;
        destination = next_free();
    }
    Fd target(created);

    int err = copy_contents(source.get(), target.get());
    if (err == 0 && ::fchmod(target.get(), opened.st_mode & 0777) != 0) err = errno;
    if (const int close_err = target.close(); err == 0) err = close_err;
    if (err != 0) {
        // A partial copy would be listed as a presentation that cannot be opened.
        (void)::unlink(destination.c_str());
        return save_error(os_error_text(err));
    }

    return history_file_from_path(destination);
}

std::expected<nlohmann::ordered_json, std::string> save_history_file(const ws::AppHandle& app,
                                                                     const std::string& source_path,
                                                                     std::optional<std::string> history_dir,
                                                                     const std::string& source_kind) {
    auto filed = file_into_history(app, source_path, std::move(history_dir), source_kind,
                                   std::chrono::system_clock::now());
    if (!filed) return std::unexpected(filed.error());
    return history_file_json(*filed);
}

} // namespace vornelda::commands::history
