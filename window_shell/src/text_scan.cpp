/*
 * Holds byte scans for JSON text and a base64 encoder. Two scans test eight bytes per step with
 * word-wide bit tests, then finish the tail or find the exact byte one at a time.
 * find_json_string_end jumps between quotes and backslashes with memchr. base64_encode writes the
 * standard alphabet with '=' padding.
 */
#include "window_shell/text_scan.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace ws {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// memcpy keeps the unaligned load well defined. Byte order does not matter, because each test
// treats all eight bytes alike.
std::uint64_t load_word(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Some byte of `word` is below `n` (n <= 128).
bool has_byte_below(std::uint64_t word, unsigned n) { return ((word - kOnes * n) & ~word & kHighs) != 0; }

// Some byte of `word` is above `n` (n < 128).
bool has_byte_above(std::uint64_t word, unsigned n) { return (((word + kOnes * (127 - n)) | word) & kHighs) != 0; }

// XOR turns each byte equal to c into zero, and zero is the only byte below 1.
bool has_byte(std::uint64_t word, unsigned char c) { return has_byte_below(word ^ (kOnes * c), 1); }

bool plain_byte(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }

} // namespace

// Counts leading bytes below 0x80. The word loop stops at the first word holding a high byte, and
// the byte loop finds its place. For example, "abc\xC3\xA9" gives 3.
std::size_t ascii_prefix_length(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8)
        if ((load_word(text.data() + i) & kHighs) != 0) break;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    return i;
}

// True when every byte is printable ASCII other than quote and backslash, so the text can sit
// unescaped between JSON quotes. Empty text gives true.
bool is_plain_json_string_content(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        const std::uint64_t word = load_word(text.data() + i);
        if (has_byte_below(word, 0x20) || has_byte_above(word, 0x7e) || has_byte(word, '"') || has_byte(word, '\\'))
            return false;
    }
    for (; i < text.size(); ++i)
        if (!plain_byte(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// Returns the first quote at or after from that no backslash escapes, or npos if none. Each
// backslash skips itself and the next byte. For example, with a\"b" and from 0, the quote is at 2
// and the backslash at 1, so from becomes 3 and the search resumes, returning 4 with escaped true.
std::size_t find_json_string_end(std::string_view text, std::size_t from, bool& escaped) {
    escaped = false;
    const char* data = text.data();
    std::size_t quote = std::string_view::npos;  // the next quote at or after `from`, once searched
    while (from < text.size()) {
        if (quote == std::string_view::npos || quote < from) {
            const void* found = std::memchr(data + from, '"', text.size() - from);
            if (found == nullptr) return std::string_view::npos;
            quote = static_cast<std::size_t>(static_cast<const char*>(found) - data);
        }
        const void* backslash = std::memchr(data + from, '\\', quote - from);
        if (backslash == nullptr) return quote;
        escaped = true;
        from = static_cast<std::size_t>(static_cast<const char*>(backslash) - data) + 2;
    }
    return std::string_view::npos;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Two output characters per 12 bits: half the lookups of one table entry per character.
    static const std::array<std::array<char, 2>, 4096> pairs = [] {
        std::array<std::array<char, 2>, 4096> table{};
        for (std::size_t v = 0; v < table.size(); ++v) table[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
        return table;
    }();
    // The buffer is pre-filled with '=' so padding stays in place. Four input bytes give eight
    // characters, and the last two stay '='.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        // v>>12 holds the top 12 bits, which give the first two characters; v&0xfff holds the low
        // 12 bits, which give the last two.
        std::memcpy(o, pairs[v >> 12].data(), 2);
        std::memcpy(o + 2, pairs[v & 0xfff].data(), 2);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One leftover byte writes two characters and two leftover bytes write three.
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        if (rest == 2) o[2] = kAlphabet[(v >> 6) & 63];
    }
    return out;
}

} // namespace ws
