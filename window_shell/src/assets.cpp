/*
 * Serves packed web assets for a request path. The path is percent-decoded and stripped of
 * slashes, then tried against the entry keys in a fixed order of fallbacks ending at /index.html.
 * The chosen entry's Brotli body is decompressed on every request, and a MIME type is picked from
 * the key's extension.
 */
#include "window_shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <cctype>
#include <cstdint>

namespace ws {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX only when two valid hex digits follow, so "a%20b" becomes "a b" while "%zz" or a
// trailing "%4" is copied literally.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

const AssetEntry* find_exact(const AssetRecord& record, std::string_view key) {
    for (const auto& entry : record.entries)
        if (entry.key == key) return &entry;
    return nullptr;
}

} // namespace

// Only one trailing slash is removed, before decoding, while every leading slash is removed after
// decoding, including slashes that came from %2F. For example, "/" and "" both end up as
// "index.html".
std::string prepare_asset_path(std::string_view request_path) {
    std::string_view path = request_path;
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    while (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
    if (decoded.empty()) return "index.html";
    return decoded;
}

// For "/docs/" the candidates are "/docs", "/docs.html", "/docs/index.html" and then
// "/index.html". Any unmatched path therefore falls back to the index page when one is packed.
const AssetEntry* find_asset(const AssetRecord& record, std::string_view request_path) {
    const std::string path = "/" + prepare_asset_path(request_path);
    const std::array<std::string, 4> candidates = {path, path + ".html", path + "/index.html", "/index.html"};
    for (const auto& candidate : candidates)
        if (const AssetEntry* entry = find_exact(record, candidate)) return entry;
    return nullptr;
}

std::string asset_mime_type(std::string_view key) {
    auto dot = key.rfind('.');
    auto slash = key.rfind('/');
    // A dot that comes before the last slash belongs to a folder name, so "/a.b/c" has no
    // extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext(key.substr(dot + 1));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "html" || ext == "htm") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "png") return "image/png";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "json") return "application/json";
    if (ext == "wasm") return "application/wasm";
    if (ext == "ico") return "image/x-icon";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "webp") return "image/webp";
    if (ext == "woff2") return "font/woff2";
    if (ext == "txt") return "text/plain";
    return "application/octet-stream";
}

std::expected<std::vector<std::byte>, std::string> brotli_decode(std::span<const std::byte> compressed) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::unexpected(std::string("Brotli decoder could not be created"));
    std::vector<std::byte> out;
    std::array<std::uint8_t, 65536> buffer{};
    std::size_t available_in = compressed.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Output is drained 64 KiB at a time. The loop ends on success, on an error, or when the
    // decoder needs more input, which for a complete buffer means the stream is truncated.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = buffer.size();
        std::uint8_t* next_out = buffer.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        const auto produced = buffer.size() - available_out;
        const auto* first = reinterpret_cast<const std::byte*>(buffer.data());
        out.insert(out.end(), first, first + produced);
    }
    BrotliDecoderDestroyInstance(state);
    // Success also requires that all input was consumed, so bytes trailing a finished stream make
    // the body invalid.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0)
        return std::unexpected(std::string("packaged asset is not a valid Brotli stream"));
    return out;
}

std::expected<ServedAsset, std::string> serve_asset(const AssetRecord& record, std::string_view request_path) {
    const AssetEntry* entry = find_asset(record, request_path);
    if (entry == nullptr) return std::unexpected("asset not found: " + std::string(request_path));
    auto body = brotli_decode(entry->compressed);
    if (!body) return std::unexpected(body.error());
    return ServedAsset{std::string(entry->key), asset_mime_type(entry->key), std::move(*body)};
}

} // namespace ws
