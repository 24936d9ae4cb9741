/*
 * Converts an HTTP body to UTF-8 the way a browser would. A byte order mark decides first;
 * otherwise the Content-Type charset label is looked up in kEncodings to find one encoding name.
 * UTF-8, UTF-16, windows-1252, x-user-defined and the replacement encoding are decoded here, and
 * every other table entry is passed by name to iconv. An unknown label, or a name iconv cannot
 * open, ends in the UTF-8 decoder, and undecodable input becomes U+FFFD instead of an error.
 */
#include "sidecar/net/body_text.hpp"

#include <window_shell/text_scan.hpp>

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vornelda::sidecar {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Picks one to four bytes from the size of the code point. For example, U+00E9 is below 0x800 and
// becomes C3 A9.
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
    const std::size_t ascii = ws::ascii_prefix_length(in);
    if (ascii == in.size()) return std::string(in);
    // The leading ASCII run is copied as is, and the state machine below starts at the first byte
    // past it.
    std::string out(in.substr(0, ascii));
    out.reserve(in.size());
    in.remove_prefix(ascii);
    // needed counts the continuation bytes still expected, seen counts those consumed, and cp
    // gathers their bits. lower and upper bound the very next continuation byte.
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
                // E0 and F0 raise the lower bound to rule out overlong forms, ED lowers the upper
                // bound to rule out surrogates, and F4 caps the result at U+10FFFF.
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
                // C0, C1, F5 to FF and a stray continuation byte each become one U+FFFD and are
                // consumed.
                append_utf8(out, kReplacement);
            }
            continue;
        }
        // For example, with E2 41 the 41 is out of range, so E2 gives one U+FFFD and 41 is then
        // copied as ASCII on the next pass.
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
        // Each continuation byte adds six bits. For example, E2 82 AC builds 0x2, then 0x82, then
        // 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
        if (++seen == needed) {
            append_utf8(out, cp);
            needed = seen = 0;
            cp = 0;
        }
    }
    // Input that ends inside a sequence gets one U+FFFD for the unfinished part.
    if (needed != 0) append_utf8(out, kReplacement);
    return out;
}

std::string decode_utf16(std::string_view in, bool big_endian) {
    std::string out;
    out.reserve(in.size());
    std::optional<char32_t> lead;
    std::size_t i = 0;
    // Reads two bytes per unit; a trailing odd byte is left for the check after the loop.
    for (; i + 1 < in.size(); i += 2) {
        auto b0 = static_cast<unsigned char>(in[i]);
        auto b1 = static_cast<unsigned char>(in[i + 1]);
        // big_endian decides which byte of each pair is the high half. For example, bytes 00 41
        // give U+0041 big-endian and U+4100 little-endian.
        char32_t unit = big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
        if (lead) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // For example, D83D followed by DE00 combines to 0x10000 + (0x3D << 10) + 0x200 =
                // U+1F600.
                append_utf8(out, 0x10000 + ((*lead - 0xD800) << 10) + (unit - 0xDC00));
                lead.reset();
                continue;
            }
            // A high surrogate not followed by a low one becomes U+FFFD, and the current unit is
            // then handled on its own below.
            append_utf8(out, kReplacement);
            lead.reset();
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            // A low surrogate with no high surrogate before it becomes U+FFFD.
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, unit);
        }
    }
    // A pending high surrogate or a dangling odd byte adds one final U+FFFD, even when both occur.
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
        // Bytes 0x80 to 0x9F are looked up in the 32-entry table, and every other byte maps to the
        // code point of the same value.
        append_utf8(out, b >= 0x80 && b <= 0x9F ? kWindows1252High[b - 0x80] : b);
    }
    return out;
}

// The other encodings of the table, through the C library's converters; undecodable bytes become
// U+FFFD one at a time.
std::optional<std::string> decode_with_iconv(std::string_view in, const std::string& label) {
    iconv_t cd = iconv_open("UTF-8", label.c_str());
    // iconv_open returns (iconv_t)-1 when the C library lacks the named converter; the caller then
    // reads the body as UTF-8.
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    std::string chunk(4096, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    while (src_left > 0) {
        char* dst = chunk.data();
        std::size_t dst_left = chunk.size();
        // iconv moves src and dst past what it converted even on failure, so the filled part of
        // chunk is appended before errno is examined.
        std::size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
        out.append(chunk.data(), chunk.size() - dst_left);
        if (rc != static_cast<std::size_t>(-1)) break;
        // E2BIG only means the 4096-byte chunk filled up, so conversion continues with an emptied
        // chunk.
        if (errno == E2BIG) continue;
        append_utf8(out, kReplacement);
        if (errno == EINVAL) break;  // truncated sequence at the end
        // Any other error counts as one bad byte: one U+FFFD is written and exactly that byte is
        // skipped before iconv resumes.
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
    // If the input is all white space, b does not come before e, and the result is empty; only
    // ASCII letters are lowered.
    std::string out = b < e ? std::string(b, e) : std::string();
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string charset_of(std::string_view content_type) {
    std::string lowered = lower_trimmed(content_type);
    std::size_t pos = 0;
    // Each parameter after a ';' is trimmed and tested for a charset= prefix, and the first one
    // wins. For example, text/html; Charset="Shift_JIS" gives shift_jis, which the table maps to
    // CP932.
    while ((pos = lowered.find(';', pos)) != std::string::npos) {
        ++pos;
        std::size_t end = lowered.find(';', pos);
        std::string param = lower_trimmed(std::string_view(lowered).substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (param.rfind("charset=", 0) == 0) {
            std::string value = param.substr(8);
            // Quotes are removed only when both ends have one; a lone quote stays part of the
            // label.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return lower_trimmed(value);
        }
    }
    return {};
}

// The encodings a browser knows, each with the labels that name it. A label outside this table
// names no encoding at all (utf-32, utf-7, ebcdic...), and such a body is read as UTF-8.
struct EncodingLabels {
    std::string_view name;  // as the C library's converter knows it, or one of ours
    std::string_view labels;  // separated by single spaces
};

constexpr std::string_view kUtf8 = "UTF-8";
constexpr std::string_view kUtf16Be = "UTF-16BE";
constexpr std::string_view kUtf16Le = "UTF-16LE";
constexpr std::string_view kWindows1252 = "WINDOWS-1252";
constexpr std::string_view kReplacementEncoding = "replacement";
constexpr std::string_view kUserDefined = "x-user-defined";

// Labels are matched exactly against the lowered, trimmed charset value, and entries are searched
// in order, so the first entry that lists a label decides it.
constexpr EncodingLabels kEncodings[] = {
    {kUtf8, "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"IBM866", "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"ISO-8859-3",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"ISO-8859-4",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"ISO-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {"ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
     "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 "
     "iso_8859-7:1987 sun_eu_greek"},
    // Visual and logical Hebrew decode alike.
    {"ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 "
     "iso_8859-8:1988 visual csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {"ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {"ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"ISO-8859-16", "iso-8859-16"},
    {"KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-U", "koi8-ru koi8-u"},
    {"MACINTOSH", "csmacintosh mac macintosh x-mac-roman"},
    {"WINDOWS-874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"WINDOWS-1250", "cp1250 windows-1250 x-cp1250"},
    {"WINDOWS-1251", "cp1251 windows-1251 x-cp1251"},
    // Latin-1 and ASCII labels mean windows-1252 to a browser.
    {kWindows1252,
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 "
     "iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"WINDOWS-1253", "cp1253 windows-1253 x-cp1253"},
    {"WINDOWS-1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 "
     "windows-1254 x-cp1254"},
    {"WINDOWS-1255", "cp1255 windows-1255 x-cp1255"},
    {"WINDOWS-1256", "cp1256 windows-1256 x-cp1256"},
    {"WINDOWS-1257", "cp1257 windows-1257 x-cp1257"},
    {"WINDOWS-1258", "cp1258 windows-1258 x-cp1258"},
    {"MAC-UK", "x-mac-cyrillic x-mac-ukrainian"},
    // A browser reads every GBK label with the GB18030 decoder.
    {"GB18030",
     "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk gb18030"},
    {"BIG5-HKSCS", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"ISO-2022-JP", "csiso2022jp iso-2022-jp"},
    {"CP932", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"CP949",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 windows-949"},
    // Encodings that are unsafe to decode; a browser shows one replacement character instead.
    {kReplacementEncoding,
     "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {kUtf16Be, "unicodefffe utf-16be"},
    {kUtf16Le, "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {kUserDefined, "x-user-defined"},
};

std::string_view encoding_for_label(const std::string& label) {
    for (const auto& encoding : kEncodings) {
        std::string_view rest = encoding.labels;
        while (!rest.empty()) {
            const auto space = rest.find(' ');
            // Each space-separated word is compared whole, so a partial label such as utf does not
            // match utf-8.
            if (rest.substr(0, space) == label) return encoding.name;
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
    }
    // Any label found in no entry is given the UTF-8 name, which sends the body to decode_utf8.
    return kUtf8;
}

// Bytes 0x80-0xFF map into the private-use block at U+F780.
std::string decode_user_defined(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        auto b = static_cast<unsigned char>(c);
        // For example, byte 0x80 becomes U+F780 and 0xFF becomes U+F7FF; ASCII bytes stay as they
        // are.
        append_utf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
    }
    return out;
}

} // namespace

std::string decode_body_text(std::string_view body, std::string_view content_type) {
    // A byte order mark overrides any charset label and is not copied into the output.
    if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") return decode_utf8(body.substr(3));
    if (body.size() >= 2 && body.substr(0, 2) == "\xFE\xFF") return decode_utf16(body.substr(2), true);
    if (body.size() >= 2 && body.substr(0, 2) == "\xFF\xFE") return decode_utf16(body.substr(2), false);

    // The label is reduced to one encoding name from the table, and the tests below compare that
    // name with the constants rather than with the raw label.
    const std::string_view encoding = encoding_for_label(charset_of(content_type));
    if (encoding == kUtf8) return decode_utf8(body);
    if (encoding == kUtf16Be) return decode_utf16(body, true);
    if (encoding == kUtf16Le) return decode_utf16(body, false);
    if (encoding == kWindows1252) return decode_windows1252(body);
    if (encoding == kUserDefined) return decode_user_defined(body);
    // The replacement encoding turns any non-empty body into a single U+FFFD, whatever its length.
    if (encoding == kReplacementEncoding) return body.empty() ? std::string() : "\xEF\xBF\xBD";
    // Remaining names such as IBM866 or CP932 go to iconv; if the C library lacks that converter,
    // the body is read as UTF-8.
    if (auto decoded = decode_with_iconv(body, std::string(encoding))) return *decoded;
    return decode_utf8(body);
}

} // namespace vornelda::sidecar
