/*
 * Tests the byte-scanning helpers against plain references. The plain-JSON-string check and the
 * ASCII prefix length are compared with byte-by-byte definitions at every position.
 * find_json_string_end is checked on escapes and unterminated text, and base64_encode is compared
 * with standard vectors and a bit-by-bit encoder.
 */
#include <window_shell/text_scan.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// A byte that may stand unescaped in a JSON string and needs no further decoding: printable ASCII
// except quote and backslash, so control bytes, 0x7f and every byte from 0x80 are excluded.
bool plain_byte(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }

// Every byte value at every position of a text longer than two words: the word-at-a-time checks
// must agree with the byte-by-byte definition wherever the byte falls (start, across a word
// boundary, in the tail after the last whole word).
TEST(TextScan, PlainJsonStringContentAgreesWithEveryByteAtEveryPosition) {
    for (int position = 0; position < 19; ++position) {
        for (int value = 0; value < 256; ++value) {
            // A fresh text for each case, so exactly one byte differs from 'A'.
            std::string text(19, 'A');
            text[position] = static_cast<char>(value);
            EXPECT_EQ(ws::is_plain_json_string_content(text), plain_byte(static_cast<unsigned char>(value)))
                << "byte " << value << " at " << position;
        }
    }
    EXPECT_TRUE(ws::is_plain_json_string_content(""));
    EXPECT_TRUE(ws::is_plain_json_string_content(" ~AZaz09+/="));
}

TEST(TextScan, AsciiPrefixStopsAtTheFirstHighByte) {
    for (std::size_t position = 0; position < 21; ++position) {
        for (unsigned char high : {0x80, 0xC3, 0xFF}) {
            // 0x7f is below 0x80 and so counts as ASCII; only the planted byte ends the prefix. At
            // position 20 the planted byte is overwritten by 0xE9, which is still high, so the
            // expected length is still 20.
            std::string text(21, '\x7f');
            text[position] = static_cast<char>(high);
            text[20] = '\xE9';  // a later high byte does not count
            EXPECT_EQ(ws::ascii_prefix_length(text), position) << "high byte at " << position;
        }
    }
    EXPECT_EQ(ws::ascii_prefix_length(std::string(17, 'a')), 17u);
    EXPECT_EQ(ws::ascii_prefix_length(""), 0u);
}

// The scan starts at index 0, just after the opening quote, and returns the closing quote's index
// or npos; escaped reports whether a backslash was seen. E.g. a\\\"b"x: an escaped backslash, then
// an escaped quote, then the closing quote at index 6.
TEST(TextScan, FindsWhereAJsonStringCloses) {
    struct Case {
        std::string text;  // starts just after the opening quote
        std::size_t end;
        bool escaped;
    };
    const auto npos = std::string::npos;
    const Case cases[] = {
        {R"(abc"rest")", 3, false},
        {R"(")", 0, false},
        {R"(a\"b"x)", 4, true},
        {R"(a\\"b")", 3, true},
        {R"(a\\\"b"x)", 6, true},
        {R"(\u0041")", 6, true},
        {R"(no end)", npos, false},
        {R"(escaped end\")", npos, true},
        {R"(trailing backslash\)", npos, true},
        {std::string(5000, 'x') + R"(\"\"\"" tail")", 5006, true},
    };
    for (const auto& c : cases) {
        // Preset to the opposite of the expected value, so a match shows the function wrote it; it
        // is only checked when a closing quote was found.
        bool escaped = !c.escaped;
        EXPECT_EQ(ws::find_json_string_end(c.text, 0, escaped), c.end) << c.text.substr(0, 40);
        if (c.end != npos) {
            EXPECT_EQ(escaped, c.escaped) << c.text.substr(0, 40);
        }
    }
}

// A plain bit-by-bit encoder, written unlike the one under test, as the reference.
std::string reference_base64(const std::string& bytes) {
    // Shifts each byte into buffer and emits a character for each 6 bits, then pads leftover bits
    // with zeros and the output with '=' to a multiple of four. E.g. "f" (0x66): 0x66 >> 2 = 25
    // gives 'Z'; the 2 leftover bits shifted left by 4 give 32, 'g'; then "==". buffer keeps
    // growing, but only its low bits are read.
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(alphabet[(buffer >> bits) & 63]);
        }
    }
    if (bits > 0) out.push_back(alphabet[(buffer << (6 - bits)) & 63]);
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
}

TEST(TextScan, Base64MatchesTheStandardVectorsAndAReferenceEncoder) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [in, out] : vectors) EXPECT_EQ(ws::base64_encode(in), out) << in;

    // A fixed seed gives the same inputs on every run, and lengths 0 to 299 cover every remainder
    // modulo 3 many times over.
    std::mt19937 random(7);
    for (std::size_t length = 0; length < 300; ++length) {
        std::string bytes(length, '\0');
        for (auto& c : bytes) c = static_cast<char>(random());
        ASSERT_EQ(ws::base64_encode(bytes), reference_base64(bytes)) << "length " << length;
    }
}

} // namespace
