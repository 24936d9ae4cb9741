#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ws {

// The build-time side of the packaged assets: every file of a built web UI, compressed, with
// the script hashes the pages' policy carries.
struct PackedAssets {
    struct Entry {
        std::string key;           // "/assets/index-abc.js"
        std::size_t body = 0;      // index into bodies; identical files share one body
    };
    std::vector<Entry> entries;    // sorted by key
    std::vector<std::vector<std::byte>> bodies;  // Brotli-compressed
    std::vector<std::string> script_hashes;      // "'sha256-…'" of each .js/.mjs file
};

// Reads every regular file below `dist`. Script hashes come in this order: the PDF worker
// module, the PDF display module, the main bundle (assets/index-*.js), then any other script
// by path.
std::expected<PackedAssets, std::string> pack_assets(const std::filesystem::path& dist, int quality = 11);

// "'sha256-" + Base64(SHA-256(bytes)) + "'".
std::string script_hash(std::string_view bytes);

} // namespace ws
