/*
 * Converts an HTTP body to UTF-8. A byte order mark decides first; otherwise the charset parameter
 * of the Content-Type value does. Hand-written decoders cover UTF-8, UTF-16 and the windows-1252
 * group of labels. Any other label goes to iconv, and a missing label or one iconv cannot open
 * ends in the UTF-8 decoder. Each decoder writes U+FFFD for what it cannot decode, so a string is
 * always returned rather than an error.
 */
#include "sidecar/body_text.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace vornelda::sidecar {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Encodes one code point as UTF-8 by its size class; callers pass only values below 0x110000. For
// example, U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Replaces each maximal invalid subpart with one U+FFFD, as the Encoding Standard's UTF-8
// decoder does, so the error positions match what a browser would show.
std::string decode_utf8(std::string_view in) {
    // OCR answers are megabytes of ASCII (base64 images); copy those without decoding.
    std::size_t ascii = 0;
    while (ascii < in.size() && static_cast<unsigned char>(in[ascii]) < 0x80) ++ascii;
    if (ascii == in.size()) return std::string(in);
    // Otherwise the ASCII prefix is copied as is, and the state machine starts at the first byte
    // that is 0x80 or above.
    std::string out(in.substr(0, ascii));
    out.reserve(in.size());
    in.remove_prefix(ascii);
    // needed is the number of continuation bytes still expected, seen is how many were consumed,
    // and cp holds the bits gathered so far. lower and upper bound the next continuation byte and
    // are narrowed only right after E0, ED, F0 or F4.
    int needed = 0;
    int seen = 0;
    char32_t cp = 0;
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    for (std::size_t i = 0; i < in.size();) {
        unsigned b = static_cast<unsigned char>(in[i]);
        if (needed == 0) {
            ++i;
            if (b < 0x80) {
                out.push_back(static_cast<char>(b));
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
                cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                if (b == 0xE0) lower = 0xA0;
                if (b == 0xED) upper = 0x9F;
                needed = 2;
                cp = b & 0x0F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                if (b == 0xF0) lower = 0x90;
                if (b == 0xF4) upper = 0x8F;
                needed = 3;
                cp = b & 0x07;
            } else {
                // C0, C1, F5 to FF and a lone continuation byte each produce one U+FFFD and are
                // consumed.
                append_utf8(out, kReplacement);
            }
            continue;
        }
        // For example, with E0 80 the 80 is below A0. E0 then yields one U+FFFD, and 80 is read
        // again as a lead byte, giving a second U+FFFD.
        if (b < lower || b > upper) {
            // The byte is not consumed: it may start the next sequence.
            needed = seen = 0;
            cp = 0;
            lower = 0x80;
            upper = 0xBF;
            append_utf8(out, kReplacement);
            continue;
        }
        ++i;
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        if (++seen == needed) {
            append_utf8(out, cp);
            needed = seen = 0;
            cp = 0;
        }
    }
    // Input that ends inside a sequence gets one final U+FFFD for the incomplete part.
    if (needed != 0) append_utf8(out, kReplacement);
    return out;
}

std::string decode_utf16(std::string_view in, bool big_endian) {
    std::string out;
    out.reserve(in.size());
    std::optional<char32_t> lead;
    std::size_t i = 0;
    for (; i + 1 < in.size(); i += 2) {
        auto b0 = static_cast<unsigned char>(in[i]);
        auto b1 = static_cast<unsigned char>(in[i + 1]);
        char32_t unit = big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
        // A high surrogate waits in lead for the next unit. For example, D83D DE00 combines to
        // 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        if (lead) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((*lead - 0xD800) << 10) + (unit - 0xDC00));
                lead.reset();
                continue;
            }
            // An unpaired high surrogate becomes U+FFFD, and the current unit is then decoded on
            // its own, so it is not lost.
            append_utf8(out, kReplacement);
            lead.reset();
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, unit);
        }
    }
    // A high surrogate at the end, or a dangling odd byte, ends the text with U+FFFD; if both
    // occur, only one is added.
    if (lead || i < in.size()) append_utf8(out, kReplacement);
    return out;
}

constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_windows1252(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        auto b = static_cast<unsigned char>(c);
        // Bytes 0x80 to 0x9F are looked up in the 32-entry table, and every other byte is taken as
        // the code point of the same value.
        append_utf8(out, b >= 0x80 && b <= 0x9F ? kWindows1252High[b - 0x80] : b);
    }
    return out;
}

// Any other charset the C library knows; undecodable bytes become U+FFFD one at a time.
std::optional<std::string> decode_with_iconv(std::string_view in, const std::string& label) {
    iconv_t cd = iconv_open("UTF-8", label.c_str());
    // iconv_open returns (iconv_t)-1 when the C library lacks a converter for the label, and the
    // caller then falls back to UTF-8.
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    std::string chunk(4096, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    while (src_left > 0) {
        char* dst = chunk.data();
        std::size_t dst_left = chunk.size();
        // iconv advances src and dst past what it converted even when it fails, so the filled part
        // of chunk is appended before errno is checked.
        std::size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
        out.append(chunk.data(), chunk.size() - dst_left);
        if (rc != static_cast<std::size_t>(-1)) break;
        // E2BIG only means the 4096-byte chunk is full, so the loop goes on with a fresh chunk
        // from where conversion stopped.
        if (errno == E2BIG) continue;
        append_utf8(out, kReplacement);
        if (errno == EINVAL) break;  // truncated sequence at the end
        // Any other error is treated as one bad byte: a single U+FFFD is written and exactly that
        // byte is skipped before conversion resumes.
        ++src;
        --src_left;
    }
    iconv_close(cd);
    return out;
}

std::string lower_trimmed(std::string_view s) {
    auto not_space = [](char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f'; };
    auto b = std::find_if(s.begin(), s.end(), not_space);
    auto e = std::find_if(s.rbegin(), s.rend(), not_space).base();
    std::string out = b < e ? std::string(b, e) : std::string();
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string charset_of(std::string_view content_type) {
    std::string lowered = lower_trimmed(content_type);
    std::size_t pos = 0;
    // Each parameter after a ';' is trimmed and checked for a charset= prefix, and the first match
    // wins. For example, text/html; Charset="UTF-8" gives utf-8.
    while ((pos = lowered.find(';', pos)) != std::string::npos) {
        ++pos;
        std::size_t end = lowered.find(';', pos);
        std::string param = lower_trimmed(std::string_view(lowered).substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (param.rfind("charset=", 0) == 0) {
            std::string value = param.substr(8);
            // Quotes are removed only when both ends have one; a lone quote stays in the label.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return lower_trimmed(value);
        }
    }
    return {};
}

bool one_of(const std::string& label, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), label) != names.end();
}

} // namespace

std::string decode_body_text(std::string_view body, std::string_view content_type) {
    // A byte order mark overrides the Content-Type charset and is not copied into the output.
    if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") return decode_utf8(body.substr(3));
    if (body.size() >= 2 && body.substr(0, 2) == "\xFE\xFF") return decode_utf16(body.substr(2), true);
    if (body.size() >= 2 && body.substr(0, 2) == "\xFF\xFE") return decode_utf16(body.substr(2), false);

    std::string label = charset_of(content_type);
    if (label.empty() ||
        one_of(label, {"utf-8", "utf8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "x-unicode20utf8"}))
        return decode_utf8(body);
    if (one_of(label, {"utf-16be", "unicodefffe"})) return decode_utf16(body, true);
    if (one_of(label, {"utf-16", "utf-16le", "ucs-2", "unicode", "csunicode", "iso-10646-ucs-2", "unicodefeff"}))
        return decode_utf16(body, false);
    // ASCII and Latin-1 labels share the windows-1252 decoder, so bytes 0x80 to 0x9F in such
    // bodies go through its table.
    if (one_of(label, {"ascii", "us-ascii", "ansi_x3.4-1968", "cp1252", "windows-1252", "x-cp1252", "cp819",
                       "ibm819", "iso-8859-1", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987",
                       "iso-ir-100", "csisolatin1", "l1", "latin1"}))
        return decode_windows1252(body);
    // Any other label is tried with iconv, and a label iconv rejects falls back to UTF-8.
    if (auto decoded = decode_with_iconv(body, label)) return *decoded;
    return decode_utf8(body);
}

} // namespace vornelda::sidecar
