/*
 * Verifies minisign-format signatures with libsodium's Ed25519. The public key and the signature
 * arrive as Base64 of whole minisign files, which are decoded and split into lines. The key's
 * second line holds the algorithm, an 8-byte key id and the 32-byte key. The signature holds a
 * signature over the file, a trusted comment and a global signature over both. read_signature
 * checks the key id and the global signature before verify_signature checks the file, either over
 * its BLAKE2b-512 digest ("ED") or over its raw bytes ("Ed"). The trusted comment that comes back
 * is compared by check_signed_release with the expected "name version platform" text.
 */
#include "window_shell/plugins/updater.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>

namespace ws::updater {
namespace {

// Size of the minisign key id that ties a signature to its key.
constexpr std::size_t key_id_size = 8;
constexpr std::string_view trusted_prefix = "trusted comment: ";

struct PublicKey {
    std::array<unsigned char, key_id_size> key_id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// Decoded data is never longer than its Base64 text, so the buffer is sized to the input and then
// trimmed. Whitespace inside the text is skipped.
std::optional<std::string> from_base64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          " \t\r\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

// Splits on '\n' and drops a trailing '\r'; a final newline adds no empty last line, but "a\n\nb"
// keeps an empty middle one.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::expected<PublicKey, std::string> read_public_key(std::string_view pubkey_base64) {
    auto file = from_base64(pubkey_base64);
    if (!file) return std::unexpected(std::string("the public key is not Base64"));
    auto lines = lines_of(*file);
    // The first line only needs the prefix; the comment text after it is ignored.
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
        return std::unexpected(std::string("the public key is not a minisign public-key file"));
    auto raw = from_base64(lines[1]);
    // The decoded key line must be 2 + 8 + 32 = 42 bytes and start with "Ed".
    if (!raw || raw->size() != 2 + key_id_size + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed")
        return std::unexpected(std::string("the public key is not an Ed25519 minisign key"));
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, key_id_size);
    std::memcpy(key.key.data(), raw->data() + 2 + key_id_size, crypto_sign_PUBLICKEYBYTES);
    return key;
}

// The configured key, once the library is ready.
std::expected<PublicKey, std::string> usable_key(std::string_view pubkey_base64) {
    // sodium_init returns 1 when already initialised, so calling it before every use is allowed;
    // only a negative result is a failure.
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not be initialised"));
    return read_public_key(pubkey_base64);
}

std::expected<std::array<unsigned char, crypto_generichash_BYTES_MAX>, std::string> blake2b_512(
    const std::filesystem::path& file) {
    // Read in 64 KiB pieces, so the package is never held in memory at once; the hash is unkeyed
    // and 64 bytes long.
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + file.string());
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buffer(1 << 16);
    // The last partial read sets eof and fail but still reports its byte count, so it is hashed;
    // only bad() below marks a read error.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0)
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                      static_cast<unsigned long long>(in.gcount()));
    }
    if (in.bad()) return std::unexpected("cannot read " + file.string());
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return digest;
}

bool signature_holds(const unsigned char* signature, const unsigned char* message, std::size_t length,
                     const PublicKey& key) {
    return crypto_sign_verify_detached(signature, message, length, key.key.data()) == 0;
}

// A minisign signature whose key id is the configured key's and whose global signature holds.
struct Signature {
    // The first two raw bytes, checked against "ED" and "Ed" only in verify_signature.
    std::string algorithm;
    std::array<unsigned char, crypto_sign_BYTES> over_file{};
    std::string trusted_comment;
};

// Needs at least four lines: untrusted comment, signature, trusted comment, global signature.
std::expected<Signature, std::string> read_signature(std::string_view signature_base64, const PublicKey& key) {
    if (signature_base64.empty()) return std::unexpected(std::string("the package has no signature"));
    auto text = from_base64(signature_base64);
    if (!text) return std::unexpected(std::string("the signature is not Base64"));
    auto lines = lines_of(*text);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted_prefix))
        return std::unexpected(std::string("the signature is not a minisign signature"));
    auto raw = from_base64(lines[1]);
    // 2 + 8 + 64 = 74 bytes: algorithm, key id, signature.
    constexpr std::size_t raw_size = 2 + key_id_size + crypto_sign_BYTES;
    if (!raw || raw->size() != raw_size) return std::unexpected(std::string("the signature is not a minisign signature"));
    Signature signature;
    signature.algorithm = raw->substr(0, 2);
    // A key-id mismatch is reported before any signature is checked.
    if (std::memcmp(raw->data() + 2, key.key_id.data(), key_id_size) != 0)
        return std::unexpected(std::string("the package was signed with another key"));
    std::memcpy(signature.over_file.data(), raw->data() + 2 + key_id_size, crypto_sign_BYTES);

    // The global signature binds the trusted comment to this signature.
    auto global = from_base64(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES)
        return std::unexpected(std::string("the signature's global signature is malformed"));
    // The global signature covers the 64 signature bytes followed by the comment text after its
    // prefix.
    signature.trusted_comment = lines[2].substr(trusted_prefix.size());
    std::string signed_text(reinterpret_cast<const char*>(signature.over_file.data()), crypto_sign_BYTES);
    signed_text += signature.trusted_comment;
    if (!signature_holds(reinterpret_cast<const unsigned char*>(global->data()),
                         reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), key))
        return std::unexpected(std::string("the signature's trusted comment does not match its global signature"));
    return signature;
}

} // namespace

// Only checks that the library starts and the key decodes.
std::expected<void, std::string> check_public_key(std::string_view pubkey_base64) {
    auto key = usable_key(pubkey_base64);
    if (!key) return std::unexpected(key.error());
    return {};
}

// Checks the global signature and returns the trusted comment without reading any file.
std::expected<std::string, std::string> signed_comment(std::string_view signature_base64,
                                                       std::string_view pubkey_base64) {
    auto key = usable_key(pubkey_base64);
    if (!key) return std::unexpected(key.error());
    auto signature = read_signature(signature_base64, *key);
    if (!signature) return std::unexpected(signature.error());
    return std::move(signature->trusted_comment);
}

std::expected<std::string, std::string> verify_signature(const std::filesystem::path& file,
                                                         std::string_view signature_base64,
                                                         std::string_view pubkey_base64) {
    auto key = usable_key(pubkey_base64);
    if (!key) return std::unexpected(key.error());
    auto signature = read_signature(signature_base64, *key);
    if (!signature) return std::unexpected(signature.error());

    bool holds = false;
    // "ED" signs the file's BLAKE2b-512 digest; "Ed" signs the raw bytes, so the whole file is
    // read into memory.
    if (signature->algorithm == "ED") {
        auto digest = blake2b_512(file);
        if (!digest) return std::unexpected(digest.error());
        holds = signature_holds(signature->over_file.data(), digest->data(), digest->size(), *key);
    } else if (signature->algorithm == "Ed") {
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::unexpected("cannot read " + file.string());
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        holds = signature_holds(signature->over_file.data(), reinterpret_cast<const unsigned char*>(content.data()),
                                content.size(), *key);
    } else {
        return std::unexpected(std::string("the signature's algorithm is not supported"));
    }
    if (!holds) return std::unexpected(std::string("the signature does not match the package"));
    // Returned only once both the global signature and the file signature hold.
    return std::move(signature->trusted_comment);
}

std::expected<void, std::string> check_signed_release(std::string_view trusted_comment, std::string_view name,
                                                      std::string_view version) {
    // For name "app" and version "1.4.0" the comment must equal "app 1.4.0 " followed by
    // platform_key exactly, with no trimming or case folding.
    const std::string expected = std::string(name) + " " + std::string(version) + " " + std::string(platform_key);
    if (trusted_comment == expected) return {};
    return std::unexpected("the update is signed as \"" + std::string(trusted_comment) + "\", not as \"" + expected +
                           "\"");
}

} // namespace ws::updater
