#include "window_shell/json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ws {
namespace {

const std::string kLong(kLongJsonString + 10, 'Q');
const std::string kShort(16, 'Q');

// The parser's verdict and wording on the whole text, the reference for both functions.
std::string parser_error(const std::string& text) {
    try {
        (void)nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
    return {};
}

std::vector<std::string> valid_texts() {
    return {
        R"({"file":")" + kLong + R"(","filename":"a.png","erasureMode":null})",
        R"({"file":")" + kLong + R"(","file":5})",                  // a later duplicate wins
        R"({"file":5,"file":")" + kLong + R"("})",
        R"({")" + kLong + R"(":1,"b":")" + kLong + R"("})",        // a long key stays a key
        R"( [ ")" + kLong + R"(" , {"x":[")" + kLong + "B" + R"("]}, ")" + kShort + R"(" ] )" "\n",
        R"({"file":")" + kLong + R"(\n","n":1.50e3})",              // escaped: left to the parser
        R"({"file":")" + kLong + "\xC3\xA9" + R"("})",              // not ASCII: left to the parser
        R"({"file":")" + std::string(1, '\0').substr(1) + kLong + R"("})",
        R"("just one long string )" + kLong + R"(")",
        "{}",
    };
}

std::vector<std::string> invalid_texts() {
    std::string tab_inside = R"({"file":")" + kLong + R"("})";
    tab_inside[20] = '\t';
    return {
        R"({"file":")" + kLong + R"(" "filename":"a.png"})",        // missing comma beside a long string
        R"({"file":")" + kLong + R"("} trailing)",
        R"({"file":")" + kLong,                                      // unterminated
        tab_inside,                                                  // control character in a long string
        R"({"file":")" + kLong + "\xFF" + R"("})",                  // invalid UTF-8 in a long string
        R"([")" + kLong + R"(",])",
        "",
    };
}

TEST(JsonText, ParsesToTheParsersOwnValue) {
    for (const auto& text : valid_texts()) {
        SCOPED_TRACE(text.substr(0, 40));
        auto value = parse_json_with_long_strings(text);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(*value, nlohmann::json::parse(text));
        EXPECT_TRUE(check_json_text(text).has_value());
    }
}

TEST(JsonText, RefusesWhatTheParserRefusesInItsWords) {
    for (const auto& text : invalid_texts()) {
        SCOPED_TRACE(text.substr(0, 40));
        const std::string expected = parser_error(text);
        ASSERT_FALSE(expected.empty());
        EXPECT_FALSE(parse_json_with_long_strings(text).has_value());
        auto checked = check_json_text(text);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), expected);
    }
}

TEST(JsonText, AMarkerLookalikeFromThePageStaysText) {
    const std::string text = R"({"a":"\u0000long-string-0","file":")" + kLong + R"("})";
    auto value = parse_json_with_long_strings(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, nlohmann::json::parse(text));
}

} // namespace
} // namespace ws
