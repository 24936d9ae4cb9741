#include "sidecar/run/sidecar_token.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <random>

namespace vornelda::sidecar {
namespace {

std::mutex token_mutex;
std::string token_value;

void fill_random(std::array<unsigned char, 32>& bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No kernel randomness: still a per-spawn secret, if a weaker one.
            std::random_device device;
            for (auto& b : bytes) b = static_cast<unsigned char>(device());
            return;
        }
    }
}

} // namespace

std::string issue_sidecar_token() {
    std::array<unsigned char, 32> bytes{};
    fill_random(bytes);
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    token.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        token.push_back(hex[b >> 4]);
        token.push_back(hex[b & 0x0F]);
    }
    std::lock_guard lock(token_mutex);
    token_value = token;
    return token;
}

std::string current_sidecar_token() {
    std::lock_guard lock(token_mutex);
    return token_value;
}

} // namespace vornelda::sidecar
