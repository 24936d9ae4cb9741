/*
 * Packs a built web folder into compressed bodies plus the hashes its scripts need in a content
 * security policy. pack_assets walks the folder, keys each regular file by its slash-led relative
 * path, and compresses each distinct content once with Brotli so that files with identical bytes
 * share one body. While reading, it hashes every .js and .mjs file with script_hash, then orders
 * those hashes with script_rank before returning them with the entries and bodies.
 */
#include "window_shell/asset_packing.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <tuple>

namespace ws {
namespace {

// Sort rank for script hashes: the pdf worker first, then the pdf library, then bundles such as
// "/assets/index-abc.js" (rank 2), then every other script (rank 3).
int script_rank(const std::string& key) {
    if (key == "/pdf.worker.min.mjs") return 0;
    if (key == "/pdf.min.mjs") return 1;
    if (key.starts_with("/assets/index-") && key.ends_with(".js")) return 2;
    return 3;
}

std::expected<std::vector<std::byte>, std::string> compress(std::string_view data, int quality) {
    // `size` starts as the worst-case output bound and is updated by the encoder to the bytes
    // actually written, which is why the vector is shrunk afterwards. A bound of zero falls back
    // to the input size plus 1024 bytes.
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) size = data.size() + 1024;
    std::vector<std::byte> out(size);
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return std::unexpected(std::string("Brotli compression failed"));
    out.resize(size);
    return out;
}

} // namespace

// Returns a CSP source expression: the base64 of the SHA-256 digest, wrapped as 'sha256-…' with
// the single quotes included.
std::string script_hash(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // 32 digest bytes need 4 * 11 = 44 base64 characters, plus one byte for the NUL that
    // EVP_EncodeBlock writes.
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

std::expected<PackedAssets, std::string> pack_assets(const std::filesystem::path& dist, int quality) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dist, ec)) return std::unexpected("not a folder: " + dist.string());

    std::vector<std::pair<std::string, std::filesystem::path>> files;
    // The error_code overloads keep a listing failure from throwing. The loop stops at the first
    // error, which the check below reports.
    for (auto it = std::filesystem::recursive_directory_iterator(dist, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        auto relative = it->path().lexically_relative(dist).generic_string();
        files.emplace_back("/" + relative, it->path());
    }
    if (ec) return std::unexpected("cannot list " + dist.string() + ": " + ec.message());
    // Sorting by key makes the entry order, and so the body numbering, the same on every run
    // whatever order the directory yields.
    std::sort(files.begin(), files.end());

    PackedAssets packed;
    std::map<std::string, std::size_t> body_of_content;
    std::vector<std::pair<std::tuple<int, std::string>, std::string>> hashes;
    for (const auto& [key, path] : files) {
        std::ifstream in(path, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Hitting end of file sets failbit as well as eofbit, so a complete read counts as a
        // success only through the eof test.
        if (!in.good() && !in.eof()) return std::unexpected("cannot read " + path.string());
        if (key.ends_with(".js") || key.ends_with(".mjs"))
            hashes.push_back({{script_rank(key), key}, script_hash(content)});
        // The map is keyed by full content, so a second file with the same bytes reuses the first
        // body's index and is not compressed again.
        auto found = body_of_content.find(content);
        std::size_t body = 0;
        if (found != body_of_content.end()) {
            body = found->second;
        } else {
            auto compressed = compress(content, quality);
            if (!compressed) return std::unexpected(compressed.error() + ": " + path.string());
            body = packed.bodies.size();
            packed.bodies.push_back(std::move(*compressed));
            body_of_content.emplace(std::move(content), body);
        }
        packed.entries.push_back({key, body});
    }
    // Tuples compare by rank and then by key, so scripts of equal rank keep a stable alphabetical
    // order.
    std::sort(hashes.begin(), hashes.end());
    for (auto& [rank, hash] : hashes) packed.script_hashes.push_back(std::move(hash));
    return packed;
}

} // namespace ws
