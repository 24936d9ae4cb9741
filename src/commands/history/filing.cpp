#include "commands/history/filing.hpp"
#include "commands/history/path_text.hpp"

#include <window_shell/fs_scope.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <string_view>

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

std::string real_path(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

std::string refusal_text(const std::string& source_path) {
    return "Only presentations in the app's cache folder can be filed: " + lossy_text(source_path);
}

// Below `folder` by the path's own text, "." and ".." taken as written and links not followed
// (that is left to the test of the opened file).
bool written_inside(const std::filesystem::path& folder, const std::string& path) {
    if (path.empty() || folder.empty()) return false;
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return false;
    const auto relative = absolute.lexically_relative(folder.lexically_normal());
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// The page names the file to file. Only what the presentation writer produced (it writes into the
// app's cache folder) may be copied; otherwise the page could copy any readable file (keys,
// /proc/self/environ) into a folder of its choice and read it back. The path's text is tested
// before anything is looked up, so that a page learns nothing about files elsewhere, not even
// whether they exist; the cache folder counts as written or with its links resolved.
bool names_a_cache_file(const ws::AppHandle& app, const std::string& source_path) {
    auto cache = app.app_cache_dir();
    if (!cache) return false;
    return written_inside(*cache, source_path) || written_inside(real_path(cache->string()), source_path);
}

// Then links are resolved and the file is tested again, and once more by the opened file's own
// path, so that a link swapped in between the steps cannot lead elsewhere. Opened without
// blocking: a pipe waits for no writer.
std::expected<int, std::string> open_produced_file(const ws::AppHandle& app, const std::string& source_path) {
    const std::string refused = refusal_text(source_path);
    auto cache = app.app_cache_dir();
    if (!cache) return std::unexpected(refused);
    const std::string cache_real = real_path(cache->string());
    const std::string source_real = real_path(source_path);
    const auto inside_cache = [&](const std::string& path) {
        return !cache_real.empty() && path.size() > cache_real.size() + 1 && path.starts_with(cache_real) &&
               (cache_real == "/" || path[cache_real.size()] == '/');
    };
    if (!inside_cache(source_real)) return std::unexpected(refused);
    const int fd = ::open(source_real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(refused);
    if (ws::opened_path(fd) != source_real) {
        ::close(fd);
        return std::unexpected(refused);
    }
    return fd;
}

// Working copies are hidden files of this name in the history folder.
constexpr std::string_view kWorkingCopyPrefix = ".vornelda-filing-";
// A copy is written in one go and its time moves with every write, so one untouched this long
// belongs to a filing that was cut off (a killed app) and will never be finished.
constexpr std::chrono::seconds kAbandonedAfter = std::chrono::hours(1);

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// A hidden working name in the history folder. Its extension is not pptx, so no listing ever
// shows it, whether the copy is under way or was cut off by a killed app.
std::expected<std::pair<int, std::filesystem::path>, int> create_working_copy(const std::filesystem::path& folder) {
    std::string pattern = (folder / (std::string(kWorkingCopyPrefix) + "XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return std::pair{fd, std::filesystem::path(pattern)};
}

// Gives the complete copy its final name without ever replacing an entry: a hard link fails
// when the name exists (dangling links included); where the file system has no hard links, a
// rename that refuses to replace does the same. 0 or the error number.
int publish_copy(const std::filesystem::path& working, const std::filesystem::path& destination) {
    if (::link(working.c_str(), destination.c_str()) == 0) {
        (void)::unlink(working.c_str());
        return 0;
    }
    const int err = errno;
    if (err != EPERM && err != EOPNOTSUPP && err != EXDEV && err != EMLINK) return err;
    if (::renameat2(AT_FDCWD, working.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return 0;
    return errno;
}

bool name_taken(const std::filesystem::path& candidate) {
    struct stat st {};
    // lstat, so that a link pointing nowhere still takes its name: creating through it would
    // write somewhere outside the history folder.
    return ::lstat(candidate.c_str(), &st) == 0;
}

} // namespace

void remove_abandoned_working_copies(const std::filesystem::path& folder) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return;
    const int dir_fd = ::dirfd(dir.get());
    const auto now = std::chrono::system_clock::now();
    while (const dirent* entry = ::readdir(dir.get())) {
        if (!std::string_view(entry->d_name).starts_with(kWorkingCopyPrefix)) continue;
        struct stat st {};
        // Only what a filing made: a regular file, never a link or a folder of that name.
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // What cannot be removed now is tried again next time.
        if (now - modified > kAbandonedAfter) (void)::unlinkat(dir_fd, entry->d_name, 0);
    }
}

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
    if (!names_a_cache_file(app, source_path)) return std::unexpected(refusal_text(source_path));
    const std::string not_found = "Generated file not found: " + lossy_text(source_path);
    struct stat source_status {};
    if (source_path.find('\0') != std::string::npos || ::stat(source_path.c_str(), &source_status) != 0)
        return std::unexpected(not_found);
    auto opened_source = open_produced_file(app, source_path);
    if (!opened_source) return std::unexpected(opened_source.error());
    Fd source(*opened_source);

    auto folder = ensure_history_dir(app, std::move(history_dir));
    if (!folder) return std::unexpected(folder.error());
    remove_abandoned_working_copies(*folder);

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

    struct stat opened {};
    if (::fstat(source.get(), &opened) != 0) return save_error(os_error_text(errno));
    if (!S_ISREG(opened.st_mode)) return save_error("the source is not a regular file");
    const int flags = ::fcntl(source.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(source.get(), F_SETFL, flags & ~O_NONBLOCK);

    auto working = create_working_copy(*folder);
    if (!working) return save_error(os_error_text(working.error()));
    Fd target(working->first);
    const std::filesystem::path& working_path = working->second;

    int err = copy_contents(source.get(), target.get());
    if (err == 0 && ::fchmod(target.get(), opened.st_mode & 0777) != 0) err = errno;
    // On disk before it gets a listed name, so a crash cannot leave an empty presentation.
    if (err == 0 && ::fsync(target.get()) != 0) err = errno;
    if (const int close_err = target.close(); err == 0) err = close_err;

    // Named exclusively: a name that appears after the free-name test (another filing in the
    // same millisecond, a second running copy of the app) is skipped, never overwritten.
    while (err == 0) {
        const int published = publish_copy(working_path, destination);
        if (published == 0) break;
        if (published != EEXIST || number >= INT_MAX) err = published;
        else {
            ++number;
            destination = next_free();
        }
    }
    if (err != 0) {
        (void)::unlink(working_path.c_str());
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
