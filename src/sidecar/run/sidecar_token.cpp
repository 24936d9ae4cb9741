/*
 * Makes the per-spawn sidecar token and the health-check challenges from random bytes written as
 * lowercase hex. It computes the HMAC-SHA256 proof of a challenge keyed by the token, and compares
 * proofs in constant time. The current token is a string guarded by a mutex: issue_sidecar_token
 * replaces it, and current_sidecar_token reads it from other threads.
 */
#include "sidecar/run/sidecar_token.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <random>

namespace vornelda::sidecar {
namespace {

std::mutex token_mutex;
std::string token_value;

template <std::size_t N>
void fill_random(std::array<unsigned char, N>& bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may return fewer bytes than requested, so the loop continues from `filled`
        // until the array is full. EINTR, or a return of zero, simply retries.
        ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No kernel randomness: still a per-spawn secret, if a weaker one.
            std::random_device device;
            // The fallback overwrites the whole array, including any bytes getrandom had already
            // filled.
            for (auto& b : bytes) b = static_cast<unsigned char>(device());
            return;
        }
    }
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // Each byte becomes two characters, high nibble first: 0xA7 gives "a7". So 16 bytes make a
        // 32-character challenge and 32 bytes a 64-character token.
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0x0F]);
    }
    return text;
}

} // namespace

std::string fresh_health_challenge() {
    std::array<unsigned char, 16> bytes{};
    fill_random(bytes);
    return to_hex(bytes.data(), bytes.size());
}

std::string token_proof(std::string_view token, std::string_view challenge) {
    (void)sodium_init(); // idempotent; the HMAC itself needs no randomness
    crypto_auth_hmacsha256_state state;
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size());
    crypto_auth_hmacsha256_final(&state, mac.data());
    // The state holds material derived from the token, so it is wiped before it leaves scope.
    sodium_memzero(&state, sizeof state);
    return to_hex(mac.data(), mac.size());
}

bool proof_matches(std::string_view given, std::string_view expected) {
    // The size check comes first so that sodium_memcmp never reads past the shorter string. A
    // proof's length is fixed at 64 hex characters, so checking it reveals nothing.
    return given.size() == expected.size() && sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string issue_sidecar_token() {
    std::array<unsigned char, 32> bytes{};
    fill_random(bytes);
    std::string token = to_hex(bytes.data(), bytes.size());
    std::lock_guard lock(token_mutex);
    // The new token replaces the old one at once, so requests read it through
    // current_sidecar_token from then on.
    token_value = token;
    return token;
}

std::string current_sidecar_token() {
    std::lock_guard lock(token_mutex);
    return token_value;
}

} // namespace vornelda::sidecar
