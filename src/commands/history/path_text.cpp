/*
 * Turns raw path bytes into UTF-8 text and system error numbers into message text. sequence_at is
 * the one decoder that lossy_text and is_valid_utf8 both walk with: it accepts only well-formed
 * sequences, with no overlong forms, surrogates or code points above U+10FFFF. On a bad sequence
 * it reports how many bytes one U+FFFD stands for, so replacing and rejecting follow the same
 * rule.
 */
#include "commands/history/path_text.hpp"

#include <cstddef>
#include <cstdint>
#include <system_error>

namespace vornelda::commands::history {
namespace {

// Length of the well-formed UTF-8 sequence starting at `i`, or, when it is ill-formed, the
// negated length of its maximal valid prefix (at least 1), which one U+FFFD replaces.
std::ptrdiff_t sequence_at(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) return 1;

    std::size_t need = 0;
    std::uint8_t low = 0x80, high = 0xBF; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead == 0xE0) {
        // E0 80 80 would be an overlong form of U+0000, so after E0 the second byte must be at
        // least A0.
        need = 2, low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        need = 2;
    } else if (lead == 0xED) {
        need = 2, high = 0x9F; // no surrogates
    } else if (lead == 0xF0) {
        need = 3, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        need = 3;
    } else if (lead == 0xF4) {
        need = 3, high = 0x8F; // nothing above U+10FFFF
    } else {
        // 80 to C1 and F5 to FF never start a sequence; C0 and C1 could only start overlong forms.
        return -1;
    }

    std::size_t taken = 1;
    for (std::size_t k = 0; k < need; ++k) {
        const std::size_t at = i + 1 + k;
        // A sequence cut off by the end, such as E2 82 as the last two bytes, gives -2: one U+FFFD
        // for both.
        if (at >= s.size()) return -static_cast<std::ptrdiff_t>(taken);
        const std::uint8_t b = byte(at);
        const std::uint8_t lo = k == 0 ? low : 0x80;
        const std::uint8_t hi = k == 0 ? high : 0xBF;
        // E2 41 gives -1: only E2 is replaced, and 41 is read again as its own character.
        if (b < lo || b > hi) return -static_cast<std::ptrdiff_t>(taken);
        ++taken;
    }
    return static_cast<std::ptrdiff_t>(taken);
}

} // namespace

std::string lossy_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::ptrdiff_t n = sequence_at(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append("\xEF\xBF\xBD");
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::ptrdiff_t n = sequence_at(bytes, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string os_error_text(int error_number) {
    // For 2 on Linux this gives "No such file or directory (os error 2)".
    return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

} // namespace vornelda::commands::history
