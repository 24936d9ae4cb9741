/*
 * Runs decode_body_text over a table of bodies and Content-Type values and compares the UTF-8
 * result: a byte order mark wins over any charset, labels map to the encodings browsers use for
 * them, unknown labels fall back to UTF-8, and malformed input becomes replacement characters.
 * Each table row is one instance of a parameterised test named after the row.
 */
#include "sidecar/net/body_text.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace vornelda::sidecar {
namespace {

// name labels the case, body is the raw response, content_type is the header value (empty for
// none), and text is the expected UTF-8 output.
struct DecodeCase {
    const char* name;
    std::string body;
    const char* content_type;
    std::string text;
};

// gtest calls this to print a parameter; printing only the name keeps raw body bytes out of
// failure messages.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeBodyTextTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeBodyTextTest, DecodesAsABrowserWould) {
    EXPECT_EQ(decode_body_text(GetParam().body, GetParam().content_type), GetParam().text) << GetParam().name;
}

// The UTF-8 encoding of the replacement character, which stands in each output for an undecodable
// part.
const std::string kReplacement = "\xEF\xBF\xBD";

// iso-2022-kr turns the three-byte body abc into one replacement character, and in UTF-16 a lone
// surrogate becomes one replacement followed by the next unit decoded normally.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeBodyTextTest,
    ::testing::Values(
        DecodeCase{"plain utf-8", "caf\xC3\xA9", "text/plain", "caf\xC3\xA9"},
        DecodeCase{"no content type", "caf\xC3\xA9", "", "caf\xC3\xA9"},
        DecodeCase{"utf-8 bom removed", "\xEF\xBB\xBFok", "text/plain; charset=iso-8859-1", "ok"},
        DecodeCase{"bom beats the charset", std::string("\xFF\xFEo\0k\0", 6), "text/plain; charset=utf-8", "ok"},
        DecodeCase{"utf-16be bom", std::string("\xFE\xFF\0o\0k", 6), "", "ok"},
        DecodeCase{"latin1 label means windows-1252", "\xE9\x80", "text/plain; charset=\"ISO-8859-1\"",
                   "\xC3\xA9\xE2\x82\xAC"},
        DecodeCase{"charset among other parameters", "\xE9", "text/plain; format=flowed; charset=latin1", "\xC3\xA9"},
        DecodeCase{"other charsets through the C library", "\xB1", "text/plain; charset=iso-8859-2", "\xC4\x85"},
        DecodeCase{"unknown charset falls back to utf-8", "caf\xC3\xA9", "text/plain; charset=x-nonsense",
                   "caf\xC3\xA9"},
        DecodeCase{"a charset browsers do not know is utf-8", "caf\xC3\xA9", "text/plain; charset=utf-32",
                   "caf\xC3\xA9"},
        DecodeCase{"browser-only label", "\x8E", "text/plain; charset=x-mac-roman", "\xC3\xA9"},
        DecodeCase{"gbk label reads gb18030", "\x81\x30\x81\x30", "text/plain; charset=gbk", "\xC2\x80"},
        DecodeCase{"logical hebrew", "\xE0", "text/plain; charset=ISO-8859-8-I", "\xD7\x90"},
        DecodeCase{"unsafe encoding becomes one replacement", "abc", "text/plain; charset=iso-2022-kr", kReplacement},
        DecodeCase{"user-defined bytes", "a\x80", "text/plain; charset=x-user-defined", "a\xEF\x9E\x80"},
        DecodeCase{"stray continuation byte", "a\x80z", "", "a" + kReplacement + "z"},
        DecodeCase{"truncated sequence then ascii", "a\xE2\x82z", "", "a" + kReplacement + "z"},
        DecodeCase{"surrogate encoded in utf-8", "\xED\xA0\x80", "", kReplacement + kReplacement + kReplacement},
        DecodeCase{"overlong form", "\xC0\xAF", "", kReplacement + kReplacement},
        DecodeCase{"truncated at the end", "ok\xF0\x9F\x98", "", "ok" + kReplacement},
        DecodeCase{"lone utf-16 surrogate", std::string("\xFF\xFE\x00\xD8\x41\x00", 6), "", kReplacement + "A"},
        DecodeCase{"utf-16 pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "", "\xF0\x9F\x98\x80"},
        DecodeCase{"empty", "", "application/json", ""}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so every other character of
        // the case name becomes an underscore: plain utf-8 becomes plain_utf_8.
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

} // namespace
} // namespace vornelda::sidecar
