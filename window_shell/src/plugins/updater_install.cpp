#include "updater_fetch.hpp"

#include "window_shell/plugins/updater.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace ws::updater {
namespace {

namespace fs = std::filesystem;

// Inside a staging folder: the new version while it is prepared, and the version it replaced
// once the swap is done.
constexpr std::string_view new_folder = "new";
constexpr std::string_view previous_folder = "previous";

// How long a new build may take to answer the version probe.
constexpr std::chrono::seconds probe_time_limit{60};

std::string errno_text(int error) { return std::strerror(error); }

std::string staging_prefix(const fs::path& installed) { return "." + installed.filename().string() + ".update-"; }

// mkdtemp's names: the prefix and six letters or digits.
bool is_staging_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
    const auto tail = name.substr(prefix.size());
    return std::all_of(tail.begin(), tail.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// The folder's lock, taken without waiting: a descriptor that holds it (closed on exec, so a
// restart lets go of it), or -1 when another process holds it or no lock can be taken here. A
// link is not followed: one with a staging folder's name is not ours, nor what it leads to.
int lock_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A private folder beside the installed one (the same file system, so the final move is a
// rename), held while this process works in it; it goes away unless an install keeps it.
class StagingFolder {
public:
    static std::expected<StagingFolder, std::string> create(const fs::path& installed) {
        std::string pattern = (installed.parent_path() / (staging_prefix(installed) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return std::unexpected("cannot prepare the update beside " + installed.string() + ": " +
                                   errno_text(errno));
        StagingFolder folder;
        folder.path_ = pattern;
        // Without a lock (a file system that has none) the folder is still safe while it is young.
        folder.lock_fd_ = lock_folder(folder.path_);
        return folder;
    }

    StagingFolder(StagingFolder&& other) noexcept
        : path_(std::exchange(other.path_, {})), lock_fd_(std::exchange(other.lock_fd_, -1)) {}
    StagingFolder& operator=(StagingFolder&&) = delete;
    ~StagingFolder() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }

    const fs::path& path() const { return path_; }

    // Hands the folder and its lock over to the version that `replaced` (inside it) now holds.
    ReplacedVersion keep(const fs::path& replaced) && {
        fs::path folder = path_ / previous_folder;
        if (::rename(replaced.c_str(), folder.c_str()) != 0) folder = replaced;
        return ReplacedVersion(std::exchange(path_, {}), std::move(folder), std::exchange(lock_fd_, -1));
    }

private:
    StagingFolder() = default;
    fs::path path_;
    int lock_fd_ = -1;
};

// Streams the package into `package`. The feed's size, when it gives one, is what the package
// must have; beyond that, nothing larger than the limit is taken.
std::expected<void, std::string> download_package(const PackageOffer& offer, std::uint64_t size_limit,
                                                  const fs::path& package, const DownloadEvents& events) {
    const std::uint64_t cap = offer.size ? std::min(*offer.size, size_limit) : size_limit;
    const std::string failed = "the update could not be downloaded: ";
    std::ofstream out(package, std::ios::binary);
    if (!out) return std::unexpected("cannot write " + package.string());
    std::optional<std::uint64_t> announced;
    std::uint64_t received = 0;
    bool too_large = false;
    GetHandlers handlers;
    handlers.started = [&](std::optional<std::uint64_t> length) {
        announced = length;
        if (events.started) events.started(length);
    };
    handlers.chunk = [&](std::string_view chunk) {
        // Checked as the bytes come, so an answer without end stops here and not at a full disk.
        if ((announced && *announced > cap) || chunk.size() > cap - received) {
            too_large = true;
            return false;
        }
        received += chunk.size();
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (events.progress) events.progress(chunk.size());
        return static_cast<bool>(out);
    };
    auto got = http_get(offer.url, 0, handlers);
    if (too_large) return std::unexpected(failed + "the package is larger than " + std::to_string(cap) + " bytes");
    if (!got) return std::unexpected(failed + got.error());
    out.close();
    if (!out) return std::unexpected("cannot write " + package.string());
    if (offer.size && received != *offer.size)
        return std::unexpected(failed + "the package has " + std::to_string(received) + " bytes, not the " +
                               std::to_string(*offer.size) + " the feed gives");
    return {};
}

} // namespace

ReplacedVersion::ReplacedVersion(fs::path staging, fs::path folder, int lock_fd)
    : staging_(std::move(staging)), folder_(std::move(folder)), lock_fd_(lock_fd) {}

ReplacedVersion::ReplacedVersion(ReplacedVersion&& other) noexcept
    : staging_(std::exchange(other.staging_, {})),
      folder_(std::exchange(other.folder_, {})),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {}

ReplacedVersion::~ReplacedVersion() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::expected<void, std::string> ReplacedVersion::put_back(const fs::path& installed) {
    if (folder_.empty()) return std::unexpected(std::string("the previous version is no longer kept"));
    if (auto swapped = swap_folders(folder_, installed); !swapped)
        return std::unexpected("the previous version could not be put back: " + swapped.error());
    std::error_code ignored;
    fs::remove_all(staging_, ignored);
    folder_.clear();
    if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
    return {};
}

void remove_stale_staging(const fs::path& installed, std::chrono::seconds max_age) {
    const std::string prefix = staging_prefix(installed);
    std::error_code ec;
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(installed.parent_path(), ec))
        if (is_staging_name(entry.path().filename().string(), prefix)) found.push_back(entry.path());
    for (const auto& folder : found) {
        const int lock = lock_folder(folder);
        if (lock < 0) continue;
        // The previous version of a finished update is no longer run by anyone once its process
        // has let go; anything else is a process's work that was cut short, given time to be sure.
        const bool finished = fs::exists(fs::symlink_status(folder / previous_folder, ec));
        const auto modified = fs::last_write_time(folder, ec);
        const bool old = !ec && fs::file_time_type::clock::now() - modified > max_age;
        if (finished || old) fs::remove_all(folder, ec);
        ::close(lock);
    }
}

std::expected<ReplacedVersion, std::string> download_and_install(const PackageOffer& offer,
                                                                 const std::string& pubkey_base64,
                                                                 const fs::path& executable,
                                                                 std::uint64_t size_limit,
                                                                 const DownloadEvents& events) {
    if (offer.signature.empty()) return std::unexpected(std::string("the update has no signature"));
    if (!address_allowed(offer.url)) return std::unexpected("refusing a non-https address: " + offer.url);
    // What the signature vouches for is known before the download: a package signed as another
    // release (an older one offered as new) is not fetched at all.
    auto comment = signed_comment(offer.signature, pubkey_base64);
    if (!comment) return std::unexpected("the update's signature could not be verified: " + comment.error());
    if (auto same = check_signed_release(*comment, executable.filename().string(), offer.version); !same)
        return std::unexpected(same.error());

    const fs::path installed = executable.parent_path();
    std::error_code ec;
    if (!fs::is_directory(installed, ec))
        return std::unexpected("the application folder is missing: " + installed.string());
    remove_stale_staging(installed);
    auto staging = StagingFolder::create(installed);
    if (!staging) return std::unexpected(staging.error());

    const fs::path package = staging->path() / "package.tar.gz";
    if (auto got = download_package(offer, size_limit, package, events); !got) return std::unexpected(got.error());
    if (events.finished) events.finished();

    if (auto verified = verify_signature(package, offer.signature, pubkey_base64); !verified)
        return std::unexpected("the update's signature could not be verified: " + verified.error());

    const fs::path fresh = staging->path() / new_folder;
    fs::create_directory(fresh, ec);
    if (ec) return std::unexpected("cannot write " + fresh.string() + ": " + ec.message());
    fs::permissions(fresh, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec, ec);
    if (auto unpacked = unpack_package(package, fresh); !unpacked) return std::unexpected(unpacked.error());
    fs::remove(package, ec);

    // A package without the application's executable would leave nothing to restart.
    const fs::path new_executable = fresh / executable.filename();
    if (!fs::is_regular_file(fs::symlink_status(new_executable, ec)) || ::access(new_executable.c_str(), X_OK) != 0)
        return std::unexpected("the update package has no executable " + executable.filename().string());
    // The new build must start before the installed one is given up.
    if (auto probed = probe_version(new_executable, probe_time_limit); !probed)
        return std::unexpected("the new version does not start: " + probed.error());

    if (auto swapped = swap_folders(fresh, installed); !swapped) return std::unexpected(swapped.error());
    return std::move(*staging).keep(fresh);
}

} // namespace ws::updater
