/*
 * Tests the UTF-8 helpers: validation with lossy repair, trimming of Unicode white space from both
 * ends, and debug_quoted, which wraps text in quotes with escapes.
 */
#include "sidecar/base/text.hpp"

#include <gtest/gtest.h>

namespace vornelda::sidecar {
namespace {

// Each row gives raw bytes, whether they are valid, and the lossy result: each byte of an
// overlong, surrogate or out-of-range sequence gets its own replacement, while a truncated
// sequence gets only one.
TEST(Utf8, ValidationAndLossyConversion) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    const Case cases[] = {
        {"plain", true, "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFFz", false, "a\xEF\xBF\xBDz"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},            // overlong
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {"\xE2\x82", false, "\xEF\xBF\xBD"},                        // truncated sequence: one replacement
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
    }
}

// Only leading and trailing white space goes, multi-byte kinds included; inner spaces and
// non-space multi-byte characters stay, and an all-space string trims to empty.
TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_unicode_whitespace(" \t\r\n x y \n"), "x y");
    EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0\xE3\x80\x80x\xE2\x80\x83"), "x"); // NBSP, ideographic, em space
    EXPECT_EQ(trim_unicode_whitespace("\xC3\xA9"), "\xC3\xA9");
    EXPECT_EQ(trim_unicode_whitespace("   "), "");
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(debug_quoted("/a b/\"q\"\\\n\x01"), R"("/a b/\"q\"\\\n\u{1}")");
}

} // namespace
} // namespace vornelda::sidecar
