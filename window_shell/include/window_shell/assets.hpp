#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ws {

// One packaged file: its path below the web root ("/index.html") and its Brotli-compressed
// bytes, which live in the executable for the life of the process.
struct AssetEntry {
    std::string_view key;
    std::span<const std::byte> compressed;
};

// The packaged web UI as the build produced it: the files, and the "'sha256-…'" source
// expressions of its script files, in the order the build gave them.
struct AssetRecord {
    std::vector<AssetEntry> entries;
    std::vector<std::string> script_hashes;
};

// A packaged file ready to be served.
struct ServedAsset {
    std::string key;
    std::string mime_type;
    std::vector<std::byte> body;
};

// Turns a request path into the form the lookup uses: one trailing "/" removed,
// percent-escapes decoded, and the empty path taken as "index.html".
std::string prepare_asset_path(std::string_view request_path);

// Finds the packaged file for a request path: the path itself, the path + ".html",
// the path + "/index.html", and finally "/index.html", so that every route of the
// single-page UI loads the page.
const AssetEntry* find_asset(const AssetRecord& record, std::string_view request_path);

// The content type for a key's extension.
std::string asset_mime_type(std::string_view key);

// Decodes one Brotli stream.
std::expected<std::vector<std::byte>, std::string> brotli_decode(std::span<const std::byte> compressed);

// Lookup, then decompression: what the packaged-asset protocol answers for a path.
std::expected<ServedAsset, std::string> serve_asset(const AssetRecord& record, std::string_view request_path);

} // namespace ws
