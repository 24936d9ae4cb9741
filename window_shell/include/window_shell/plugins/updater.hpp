#pragma once

// The self-update plugin's parts: the release feed, version order, minisign signatures and
// the install folder swap. The plugin itself is made by ws::updater_plugin() (plugins.hpp).

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ws::updater {

// The key of this build's package in a release document's "platforms".
inline constexpr std::string_view platform_key = "linux-x86_64";

// The argument with which the updater runs a new build before it takes the installed one's
// place: the executable prints its version on a line of its own and exits, without a window.
inline constexpr std::string_view version_probe_argument = "--version";

// The largest package the updater downloads when nothing else is said.
inline constexpr std::uint64_t default_package_limit = 1ull << 30;

// A staging folder that no process holds is left over once it is this old.
inline constexpr std::chrono::minutes stale_staging_age{5};

// A semantic version: MAJOR.MINOR.PATCH, an optional pre-release after "-" and optional build
// metadata after "+" (which takes no part in ordering).
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
};

std::optional<Version> parse_version(std::string_view text);
// Semantic-version precedence: negative, zero or positive as a is lower, equal or higher.
int compare_versions(const Version& a, const Version& b);

// One release document of the update feed.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // This platform's package, when the release has one.
    std::optional<std::string> url;
    std::optional<std::string> signature;  // Base64 of the package's .minisig file
    std::optional<std::uint64_t> size;     // the package's exact size in bytes, when the feed gives it
    nlohmann::json document;
};

// Reads a feed body as a release document; the error says what is wrong with it.
std::expected<Release, std::string> parse_release(std::string_view body);

// Whether the updater may fetch an address: https, or plain http to this machine only.
bool address_allowed(std::string_view url);

// Checks a configured public key: the Base64 form of a minisign public-key file.
std::expected<void, std::string> check_public_key(std::string_view pubkey_base64);

// Reads a minisign signature (Base64 of the .minisig file) made with the key (Base64 of the key
// file) and checks its global signature; yields the trusted comment that it vouches for.
std::expected<std::string, std::string> signed_comment(std::string_view signature_base64,
                                                       std::string_view pubkey_base64);

// Verifies a file against a minisign signature and a public key: the signature over the file,
// prehashed ("ED") or not ("Ed"), and the global signature over the signature and its trusted
// comment. Yields the trusted comment.
std::expected<std::string, std::string> verify_signature(const std::filesystem::path& file,
                                                         std::string_view signature_base64,
                                                         std::string_view pubkey_base64);

// The trusted comment of a package's signature names what was signed: "{name} {version}
// {platform}", as scripts/make-update.sh writes it. Anything but exactly the offered release
// of this application and platform is refused (an old, validly signed package offered as new).
std::expected<void, std::string> check_signed_release(std::string_view trusted_comment, std::string_view name,
                                                      std::string_view version);

// Unpacks a .tar.gz package into an existing, empty folder. Every member must land inside it:
// absolute names, "..", links that lead out and special files fail the whole package.
std::expected<void, std::string> unpack_package(const std::filesystem::path& archive,
                                                const std::filesystem::path& into);

// Puts `fresh` in the place of `installed`; afterwards `fresh` names the previous folder. The
// swap is one atomic exchange where the file system allows it; otherwise the previous folder
// is moved aside first and put back when the new one cannot take its place.
std::expected<void, std::string> swap_folders(const std::filesystem::path& fresh,
                                              const std::filesystem::path& installed);

// What the download reports: the announced size (when known) once, every chunk's length, and
// its end (before the package is verified and installed).
struct DownloadEvents {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::uint64_t chunk_length)> progress;
    std::function<void()> finished;
};

// The package that a release offers, as the feed describes it.
struct PackageOffer {
    std::string version;  // the offered version, which the signature must name
    std::string url;
    std::string signature;              // Base64 of the .minisig file
    std::optional<std::uint64_t> size;  // exact size in bytes, when the feed gives it
};

// The version that an install replaced. It stays whole in its staging folder, marked as in use,
// for as long as this object lives: the running process still runs from it, and a restart into
// the new version that cannot start puts it back.
class ReplacedVersion {
public:
    ReplacedVersion(std::filesystem::path staging, std::filesystem::path folder, int lock_fd);
    ReplacedVersion(ReplacedVersion&& other) noexcept;
    ReplacedVersion& operator=(ReplacedVersion&&) = delete;
    ~ReplacedVersion();

    const std::filesystem::path& folder() const { return folder_; }
    // Takes the place of `installed` again; the version that was installed goes away with the
    // staging folder.
    std::expected<void, std::string> put_back(const std::filesystem::path& installed);

private:
    std::filesystem::path staging_;
    std::filesystem::path folder_;
    int lock_fd_ = -1;
};

// Downloads, verifies and installs a package over the application folder that holds
// `executable`. Nothing in that folder changes unless the signature holds and names the offered
// version, the download stays within `size_limit` bytes (and the feed's size, when it gives
// one), the package unpacks whole and its executable of the same name answers the version probe.
std::expected<ReplacedVersion, std::string> download_and_install(const PackageOffer& offer,
                                                                 const std::string& pubkey_base64,
                                                                 const std::filesystem::path& executable,
                                                                 std::uint64_t size_limit,
                                                                 const DownloadEvents& events);

// Runs `executable` with the version probe argument in its own folder and waits up to
// `time_limit` for it to end; yields the version it printed. Fails when it cannot be started,
// does not end in time, ends other than with status 0 or prints no semantic version.
std::expected<std::string, std::string> probe_version(const std::filesystem::path& executable,
                                                      std::chrono::milliseconds time_limit);

// Removes the staging folders (".{folder}.update-XXXXXX") beside the application folder
// `installed` that no process holds: that of an update whose process has ended or restarted,
// and any left by a process that was killed once it is older than `max_age`.
void remove_stale_staging(const std::filesystem::path& installed, std::chrono::seconds max_age = stale_staging_age);

// GET of a small document (the feed) within a total time limit; the body of a 2xx answer.
std::expected<std::string, std::string> fetch_text(const std::string& url, long timeout_ms);

} // namespace ws::updater
