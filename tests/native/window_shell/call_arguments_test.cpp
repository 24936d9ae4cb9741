/*
 * Checks how call_arguments turns a call's body, its optional argument text and an optional
 * argument name into JSON arguments and an optional byte payload.
 */
#include <window_shell/call_arguments.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;

ws::Bytes bytes_of(std::string_view text) {
    const auto* data = reinterpret_cast<const std::byte*>(text.data());
    return ws::Bytes(data, data + text.size());
}

TEST(CallArguments, AJsonCallsBodyIsItsArguments) {
    auto out = ws::call_arguments({bytes_of(R"({"path":"/tmp/a"})"), std::nullopt, std::nullopt});
    EXPECT_EQ(out.args, json({{"path", "/tmp/a"}}));
    EXPECT_FALSE(out.bytes);

    // An empty body gives an empty object, and a body that cannot be parsed gives a discarded
    // value.
    EXPECT_EQ(ws::call_arguments({{}, std::nullopt, std::nullopt}).args, json::object());
    EXPECT_TRUE(ws::call_arguments({bytes_of("{nope"), std::nullopt, std::nullopt}).args.is_discarded());
}

TEST(CallArguments, ABytesCallKeepsItsBodyAsThePayload) {
    // When argument text is given, that text becomes args and the body passes through untouched as
    // bytes.
    auto out = ws::call_arguments({bytes_of("PK\x03\x04"), R"({"path":"/tmp/a.pptx"})", std::nullopt});
    EXPECT_EQ(out.args, json({{"path", "/tmp/a.pptx"}}));
    ASSERT_TRUE(out.bytes);
    EXPECT_EQ(*out.bytes, bytes_of("PK\x03\x04"));
}

TEST(CallArguments, ANamedArgumentGetsTheBodysBase64Text) {
    auto out = ws::call_arguments({bytes_of(std::string("\x89PNG\0\xff", 6)), R"({"filename":"a.png","erasureMode":null})",
                                   std::string("file")});
    // When a name is given, the body is stored base64-encoded under that key and no byte payload
    // remains.
    EXPECT_EQ(out.args, json({{"filename", "a.png"}, {"erasureMode", nullptr}, {"file", "iVBORwD/"}}));
    EXPECT_FALSE(out.bytes) << "the command sees a JSON call";

    // The body wins over a same-named argument beside it, as the page's bridge never sends both.
    EXPECT_EQ(ws::call_arguments({bytes_of("foo"), R"({"file":"x"})", std::string("file")}).args["file"], "Zm9v");
}

TEST(CallArguments, ArgumentsThatCannotTakeTheBodyAreNotValid) {
    // Arrays, strings, numbers and broken JSON cannot hold a named key, so each of them yields a
    // discarded value.
    for (const char* args : {"[1,2]", "\"text\"", "5", "{broken"}) {
        EXPECT_TRUE(ws::call_arguments({bytes_of("foo"), std::string(args), std::string("file")}).args.is_discarded())
            << args;
    }
}

} // namespace
