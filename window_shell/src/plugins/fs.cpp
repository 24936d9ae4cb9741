/*
 * Provides the "fs" plugin, which answers exists, mkdir, read_file and write_file for a "path"
 * argument. handle rejects a missing path, or one the scope does not allow for the needed access,
 * before dispatching. exists and read_file need read access; the other two need write access.
 * Reads and writes go through open_regular_file, which checks the scope again against the resolved
 * folder and refuses links and non-regular files. OpenFile closes the descriptor when it goes out
 * of scope.
 */
#include "window_shell/plugins.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace ws {
namespace {

// Fails when args is not an object, has no "path" key, or has a non-string "path".
std::expected<std::string, std::string> path_arg(const Invocation& invocation) {
    const auto& args = invocation.args();
    auto it = args.is_object() ? args.find("path") : args.end();
    if (it == args.end() || !it->is_string()) return std::unexpected(std::string("missing path"));
    return it->get<std::string>();
}

// Owns a single descriptor and closes it on destruction; copying is deleted so the descriptor is
// closed only once.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens a file for a page without letting the path lead elsewhere than the scope says: the
// folder is opened first and its resolved path tested against the scope (a link in the folder
// path, or one swapped in after the first test, cannot carry the call out), the last component is
// never followed (a link planted in the cache could point anywhere), and anything but a regular
// file is refused without waiting (a pipe would hold the worker until someone writes to it).
std::expected<int, std::string> open_regular_file(const FsScope& scope, const std::string& path, FsAccess access) {
    const std::filesystem::path requested(path);
    const std::filesystem::path name = requested.filename();
    // A path with no final name, such as "/tmp/" (whose filename is empty), ".", or "..", has
    // nothing to open as a file.
    if (name.empty() || name == "." || name == "..") return std::unexpected("not a regular file: " + path);
    // O_PATH opens the folder without needing read permission; it serves only to anchor openat and
    // to learn the folder's real path.
    OpenFile folder(::open(requested.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return std::unexpected("failed to open file " + path + ": " + std::strerror(errno));
    const std::string real_folder = opened_path(folder.get());
    if (real_folder.empty() || !scope.is_allowed(std::filesystem::path(real_folder) / name, access))
        return std::unexpected("forbidden path: " + path);

    // Writing uses O_CREAT without O_TRUNC; the file is emptied only after the checks below pass.
    const int mode = access == FsAccess::read ? O_RDONLY : O_WRONLY | O_CREAT;
    // O_NOFOLLOW makes a symbolic link as the last component fail with ELOOP. O_NONBLOCK makes
    // opening a FIFO for writing with no reader fail with ENXIO instead of waiting.
    const int fd = ::openat(folder.get(), name.c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) return std::unexpected("failed to open file " + path + ": it is a symbolic link");
        if (err == ENXIO) return std::unexpected("not a regular file: " + path);
        return std::unexpected("failed to open file " + path + ": " + std::strerror(err));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected("not a regular file: " + path);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // Blocking mode is restored so the read and write loops see ordinary blocking I/O.
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

class FsPlugin final : public Plugin {
public:
    std::string_view name() const override { return "fs"; }

    std::expected<void, std::string> initialize(ShellServices& services) override {
        services_ = &services;
        return {};
    }

    bool handle(std::string_view command, Invocation& invocation) override {
        if (command != "exists" && command != "mkdir" && command != "read_file" && command != "write_file") return false;
        auto path = path_arg(invocation);
        if (!path) {
            invocation.reject(std::string(command) + ": " + path.error());
            return true;
        }
        const auto access = command == "exists" || command == "read_file" ? FsAccess::read : FsAccess::write;
        // This first check uses the path as given; open_regular_file checks again against the
        // folder's resolved path.
        if (!services_->fs_scope().is_allowed(*path, access)) {
            invocation.reject("forbidden path: " + *path);
            return true;
        }
        if (command == "exists") exists(*path, invocation);
        else if (command == "mkdir") mkdir(*path, invocation);
        else if (command == "read_file") read_file(*path, invocation);
        else write_file(*path, invocation);
        return true;
    }

private:
    static void exists(const std::string& path, Invocation& invocation) {
        std::error_code ec;
        // Errors are ignored here, so a path whose existence cannot be determined resolves to
        // false.
        invocation.resolve(nlohmann::json(std::filesystem::exists(path, ec)));
    }

    static void mkdir(const std::string& path, Invocation& invocation) {
        const auto& args = invocation.args();
        bool recursive = false;
        if (auto options = args.find("options"); options != args.end() && options->is_object())
            recursive = options->value("recursive", false);
        std::error_code ec;
        // Without recursive, an existing directory is an error: create_directory returns false
        // without setting ec, so file_exists is set by hand.
        if (recursive) std::filesystem::create_directories(path, ec);
        else if (!std::filesystem::create_directory(path, ec) && !ec)
            ec = std::make_error_code(std::errc::file_exists);
        if (ec) invocation.reject("failed to create directory " + path + ": " + ec.message());
        else invocation.resolve_null();
    }

    void read_file(const std::string& path, Invocation& invocation) {
        auto opened = open_regular_file(services_->fs_scope(), path, FsAccess::read);
        if (!opened) {
            invocation.reject(opened.error());
            return;
        }
        OpenFile file(*opened);
        Bytes bytes;
        // The file is read in 64 KiB chunks until read returns 0, so its size is not needed in
        // advance.
        std::byte chunk[1 << 16];
        for (;;) {
            const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
            if (got == 0) break;
            if (got < 0) {
                if (errno == EINTR) continue;
                invocation.reject("failed to read file " + path);
                return;
            }
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        invocation.resolve_bytes(std::move(bytes));
    }

    void write_file(const std::string& path, Invocation& invocation) {
        if (!invocation.has_bytes_payload()) {
            invocation.reject("write_file expects the file's bytes as the request body");
            return;
        }
        auto opened = open_regular_file(services_->fs_scope(), path, FsAccess::write);
        if (!opened) {
            invocation.reject(opened.error());
            return;
        }
        OpenFile file(*opened);
        // Emptied only now that it is known to be a regular file of the scope.
        if (::ftruncate(file.get(), 0) != 0) {
            invocation.reject("failed to write file " + path);
            return;
        }
        const auto& bytes = invocation.bytes();
        // write may accept fewer bytes than asked, so done advances by what was written until the
        // whole body is out.
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t put = ::write(file.get(), bytes.data() + done, bytes.size() - done);
            if (put < 0) {
                if (errno == EINTR) continue;
                invocation.reject("failed to write file " + path);
                return;
            }
            done += static_cast<std::size_t>(put);
        }
        invocation.resolve_null();
    }

    ShellServices* services_ = nullptr;
};

} // namespace

std::unique_ptr<Plugin> fs_plugin() { return std::make_unique<FsPlugin>(); }

} // namespace ws
