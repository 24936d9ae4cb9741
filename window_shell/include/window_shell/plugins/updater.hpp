#pragma once

// The self-update plugin's parts: the release feed, version order, minisign signatures and
// the install folder swap. The plugin itself is made by ws::updater_plugin() (plugins.hpp).

#include <nlohmann/json.hpp>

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
    nlohmann::json document;
};

// Reads a feed body as a release document; the error says what is wrong with it.
std::expected<Release, std::string> parse_release(std::string_view body);

// Whether the updater may fetch an address: https, or plain http to this machine only.
bool address_allowed(std::string_view url);

// Checks a configured public key: the Base64 form of a minisign public-key file.
std::expected<void, std::string> check_public_key(std::string_view pubkey_base64);

// Verifies a file against a minisign signature (Base64 of the .minisig file) and a public key
// (Base64 of the key file): the signature over the file, prehashed ("ED") or not ("Ed"), and
// the global signature over the signature and its trusted comment.
std::expected<void, std::string> verify_signature(const std::filesystem::path& file, std::string_view signature_base64,
                                                  std::string_view pubkey_base64);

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

// Downloads, verifies and installs a package over the application folder that holds
// `executable`. Nothing in that folder changes unless the signature holds, the package unpacks
// whole and carries an executable of the same name.
std::expected<void, std::string> download_and_install(const std::string& url, const std::string& signature_base64,
                                                      const std::string& pubkey_base64,
                                                      const std::filesystem::path& executable,
                                                      const DownloadEvents& events);

// GET of a small document (the feed) within a total time limit; the body of a 2xx answer.
std::expected<std::string, std::string> fetch_text(const std::string& url, long timeout_ms);

} // namespace ws::updater
