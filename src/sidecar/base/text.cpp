/*
 * Provides UTF-8 helpers built on one validator, utf8_sequence_length. It accepts only
 * shortest-form sequences that are outside the surrogate range and no higher than U+10FFFF.
 * is_valid_utf8, utf8_lossy and trim_unicode_whitespace all step through text by its result, and
 * the trim also decodes each sequence to test it against a fixed white-space set. path_text,
 * debug_quoted and system_error_text format text for messages.
 */
#include "sidecar/base/text.hpp"

#include <cstdint>
#include <cstdio>
#include <system_error>

namespace vornelda::sidecar {
namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    // lo and hi bound the second byte only; later continuation bytes always take 0x80 to 0xBF. For
    // example, E0 needs A0 to BF, which rejects three-byte forms below U+0800, and F4 needs 80 to
    // 8F, which rejects anything above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input counts as ill-formed.
    if (i + n > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return n;
}

// The code point of a well-formed sequence of length n at i.
char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (n) {
    case 1: return b(0);
    // Callers pass only lengths returned by utf8_sequence_length, so the masks never see a
    // malformed sequence. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

bool is_unicode_whitespace(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

} // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = utf8_sequence_length(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = utf8_sequence_length(bytes, i);
        if (n != 0) {
            out.append(bytes.substr(i, n));
            i += n;
            continue;
        }
        // One replacement per maximal ill-formed prefix: the lead byte plus the continuation bytes
        // that could still have completed it.
        out += "\xEF\xBF\xBD";
        // k counts the bytes one replacement swallows: the lead byte, plus each following byte
        // that lies in the range a valid decoder would accept at that position, stopping at want.
        // For example, E2 82 41 gives one U+FFFD for E2 82, and then 41 is copied. A stray 80 has
        // want 1 and is replaced alone.
        std::size_t k = 1;
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        std::size_t want = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
        while (k < want && i + k < bytes.size()) {
            unsigned char d = static_cast<unsigned char>(bytes[i + k]);
            unsigned char lo = 0x80, hi = 0xBF;
            if (k == 1 && c == 0xE0) lo = 0xA0;
            if (k == 1 && c == 0xED) hi = 0x9F;
            if (k == 1 && c == 0xF0) lo = 0x90;
            if (k == 1 && c == 0xF4) hi = 0x8F;
            if (d < lo || d > hi) break;
            ++k;
        }
        i += k;
    }
    return out;
}

// native() is the raw byte string here, so bytes that are not UTF-8 become U+FFFD instead of
// making the message invalid.
std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    // Leading side: decode forward.
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t n = utf8_sequence_length(text, begin);
        // Stops at the first non-white character, and also at any ill-formed byte, which is then
        // kept.
        if (n == 0 || !is_unicode_whitespace(decode(text, begin, n))) break;
        begin += n;
    }
    // Trailing side: step back to the start of each sequence.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t n = utf8_sequence_length(text, start);
        if (n != end - start || !is_unicode_whitespace(decode(text, start, n))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string system_error_text(int errno_value) {
    return std::error_code(errno_value, std::generic_category()).message();
}

} // namespace vornelda::sidecar
