/*
 * Parses semantic version strings and orders them, reads a JSON release feed and decides whether a
 * download address may be used. parse_version strips build metadata after '+', then a pre-release
 * after '-', and needs exactly three numeric core parts. compare_versions ranks by core numbers,
 * then by pre-release identifiers; build metadata is validated but never stored, so it plays no
 * part in ordering. parse_release checks the feed's field types, requires a valid version and
 * reads the url, signature and size only from the entry under platform_key.
 */
#include "window_shell/plugins/updater.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

namespace ws::updater {
namespace {

// Empty text always fails, so empty identifiers such as the middle of "rc..1" are rejected.
bool all_of_class(std::string_view text, bool digits_only) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](unsigned char c) {
        return digits_only ? std::isdigit(c) != 0 : (std::isalnum(c) != 0 || c == '-');
    });
}

bool is_number(std::string_view text) { return all_of_class(text, true); }

// Also rejects values too large for 64 bits, which from_chars reports as an error: "0" gives 0,
// while "007" gives nothing.
std::optional<std::uint64_t> numeric_part(std::string_view text) {
    // Numbers carry no leading zeros in a semantic version.
    if (!is_number(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Always returns at least one part, and empty pieces are kept: "1..2" gives {"1", "", "2"} and ""
// gives {""}.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// Missing and null keys give nothing and leave `error` alone; a non-string also gives nothing but
// sets `error`, so callers must check it afterwards, and a later failure overwrites an earlier
// message.
std::optional<std::string> optional_text(const nlohmann::json& object, const char* key, std::string& error) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        error = std::string("`") + key + "` is not a string";
        return std::nullopt;
    }
    return it->get<std::string>();
}

} // namespace

// For "1.2.3-rc.1+build.5", "build.5" is checked and dropped, "rc.1" becomes the pre-release and
// 1, 2, 3 the core. Only the first '-' splits, so "1.2.3-a-b" has the pre-release "a-b".
std::optional<Version> parse_version(std::string_view text) {
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto identifier : split(text.substr(plus + 1), '.'))
            if (!all_of_class(identifier, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    std::string_view pre;
    bool has_pre = false;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        has_pre = true;
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    Version version;
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto value = numeric_part(core[i]);
        if (!value) return std::nullopt;
        *fields[i] = *value;
    }
    if (has_pre) {
        for (auto identifier : split(pre, '.')) {
            if (!all_of_class(identifier, false)) return std::nullopt;
            // Leading zeros are refused only in all-digit identifiers: "01" fails, "0a" passes.
            if (is_number(identifier) && !numeric_part(identifier)) return std::nullopt;
            version.pre_release.emplace_back(identifier);
        }
    }
    return version;
}

// Returns -1, 0 or 1.
int compare_versions(const Version& a, const Version& b) {
    auto order = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = order(a.major, b.major)) return c;
    if (int c = order(a.minor, b.minor)) return c;
    if (int c = order(a.patch, b.patch)) return c;
    // A pre-release ranks below its release.
    if (a.pre_release.empty() || b.pre_release.empty())
        return order(a.pre_release.empty() ? 1 : 0, b.pre_release.empty() ? 1 : 0);
    const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto& x = a.pre_release[i];
        const auto& y = b.pre_release[i];
        const bool x_number = is_number(x), y_number = is_number(y);
        if (x_number && y_number) {
            // Compared as numbers, so "rc.10" ranks above "rc.9".
            if (int c = order(*numeric_part(x), *numeric_part(y))) return c;
        } else if (x_number != y_number) {
            return x_number ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        } else if (int c = x.compare(y)) {
            return c < 0 ? -1 : 1;
        }
    }
    // When all shared identifiers are equal, the longer list ranks higher: "alpha" below
    // "alpha.1".
    return order(a.pre_release.size(), b.pre_release.size());
}

std::expected<Release, std::string> parse_release(std::string_view body) {
    // With exceptions off, malformed input gives a discarded value instead of throwing.
    nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_discarded()) return std::unexpected(std::string("the feed is not JSON"));
    if (!document.is_object()) return std::unexpected(std::string("the feed is not a JSON object"));
    Release release;
    auto version = document.find("version");
    if (version == document.end() || !version->is_string())
        return std::unexpected(std::string("the feed has no `version` string"));
    release.version = version->get<std::string>();
    if (!parse_version(release.version))
        return std::unexpected("`version` is not a semantic version: " + release.version);
    std::string error;
    // Both fields are read before one check, so `error` holds the later failure.
    release.notes = optional_text(document, "notes", error);
    release.pub_date = optional_text(document, "pub_date", error);
    if (!error.empty()) return std::unexpected(error);
    // A missing "platforms" object, or a missing entry for this platform, leaves url, signature
    // and size unset without an error.
    if (auto platforms = document.find("platforms"); platforms != document.end()) {
        if (!platforms->is_object()) return std::unexpected(std::string("`platforms` is not an object"));
        if (auto entry = platforms->find(std::string(platform_key)); entry != platforms->end()) {
            if (!entry->is_object())
                return std::unexpected("`platforms." + std::string(platform_key) + "` is not an object");
            release.url = optional_text(*entry, "url", error);
            release.signature = optional_text(*entry, "signature", error);
            if (!error.empty()) return std::unexpected(error);
            if (auto size = entry->find("size"); size != entry->end() && !size->is_null()) {
                // Negative or fractional sizes fail this check.
                if (!size->is_number_unsigned())
                    return std::unexpected("`platforms." + std::string(platform_key) + ".size` is not a byte count");
                release.size = size->get<std::uint64_t>();
            }
        }
    }
    // The whole parsed document is kept alongside the extracted fields.
    release.document = std::move(document);
    return release;
}

bool address_allowed(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
    auto part = [&](CURLUPart which) {
        char* value = nullptr;
        if (curl_url_get(parsed.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return std::string();
        std::string out(value);
        curl_free(value);
        std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
        return out;
    };
    const std::string scheme = part(CURLUPART_SCHEME);
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    // Plain http only to this machine (the test feeds); anything else must be authenticated.
    const std::string host = part(CURLUPART_HOST);
    return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

} // namespace ws::updater
