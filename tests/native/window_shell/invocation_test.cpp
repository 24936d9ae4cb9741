/*
 * Checks how ws::Invocation reads JSON arguments and delivers a single answer. Each test builds an
 * invocation with make_call, whose callback stores the answer in a shared Captured sink. It then
 * reads arguments through string_arg or optional_string_arg, comparing their error text word for
 * word, and settles the call with resolve, resolve_null or reject. The cases cover the error
 * wording for every JSON type, null treated as absence for optional keys, JSON reads refused once
 * a bytes payload is attached, only the first answer counting, an error sent for a call dropped
 * unanswered, and key order kept for ordered_json records.
 */
#include <window_shell/invocation.hpp>

#include <gtest/gtest.h>

#include <optional>

namespace {

using nlohmann::json;

// Holds the answer a call delivered; it stays empty until the callback runs, so a test can tell no
// answer apart from an error answer.
struct Captured {
    std::optional<ws::Answer> answer;
};

// Passes nullptr as the fourth argument and "main" as the window label; the sink is captured by
// shared_ptr so it outlives the invocation even when the invocation's destructor sends the answer.
ws::Invocation make_call(const std::string& name, json args, std::shared_ptr<Captured> sink,
                         std::optional<ws::Bytes> bytes = std::nullopt) {
    return ws::Invocation(name, std::move(args), std::move(bytes), nullptr, "main",
                          [sink](ws::Answer answer) { sink->answer = std::move(answer); });
}

// Each case gives the argument object, whether the optional reader is used, and the full message:
// a fixed prefix naming key and command, then the reader's text. Keys match case-sensitively
// ("Path" counts as missing). Floats keep a decimal point (2.0 prints as `2.0`) and switch to
// exponent form from 1e16. 18446744073709551616 is 2^64, one past the unsigned 64-bit range, so it
// parses as a float, while 2^64 − 1 stays an integer. The last case shows the optional reader
// still refusing a wrong type.
TEST(InvocationArguments, ExtractionErrorsUseTheReaderWording) {
    struct Case {
        json args;
        bool optional;
        std::string expected;
    };
    const std::string prefix = "invalid args `path` for command `open_file`: ";
    const Case cases[] = {
        {json::object(), false, prefix + "command open_file missing required key path"},
        {{{"Path", "x"}}, false, prefix + "command open_file missing required key path"},
        {{{"path", 5}}, false, prefix + "invalid type: integer `5`, expected a string"},
        {{{"path", -7}}, false, prefix + "invalid type: integer `-7`, expected a string"},
        {{{"path", nullptr}}, false, prefix + "invalid type: null, expected a string"},
        {{{"path", true}}, false, prefix + "invalid type: boolean `true`, expected a string"},
        {{{"path", 1.5}}, false, prefix + "invalid type: floating point `1.5`, expected a string"},
        {{{"path", 2.0}}, false, prefix + "invalid type: floating point `2.0`, expected a string"},
        {{{"path", -0.25}}, false, prefix + "invalid type: floating point `-0.25`, expected a string"},
        {{{"path", 0.001}}, false, prefix + "invalid type: floating point `0.001`, expected a string"},
        {{{"path", 1e15}}, false, prefix + "invalid type: floating point `1000000000000000.0`, expected a string"},
        {{{"path", 1e16}}, false, prefix + "invalid type: floating point `1e16`, expected a string"},
        {{{"path", 1.5e-7}}, false, prefix + "invalid type: floating point `1.5e-7`, expected a string"},
        {json::parse(R"({"path":18446744073709551616})"), false,
         prefix + "invalid type: floating point `1.8446744073709552e19`, expected a string"},
        {json::parse(R"({"path":18446744073709551615})"), false,
         prefix + "invalid type: integer `18446744073709551615`, expected a string"},
        {{{"path", json::array({1})}}, false, prefix + "invalid type: sequence, expected a string"},
        {{{"path", json::object()}}, false, prefix + "invalid type: map, expected a string"},
        {{{"path", 5}}, true, prefix + "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto sink = std::make_shared<Captured>();
        auto call = make_call("open_file", c.args, sink);
        // error() is read unconditionally because every case here expects the read to fail.
        std::string error = c.optional ? call.optional_string_arg("path").error() : call.string_arg("path").error();
        EXPECT_EQ(error, c.expected) << c.args.dump();
        // Each call is settled before it goes out of scope, so its destructor does not send an
        // error answer of its own.
        call.resolve_null();
    }
}

// A null value and a missing key both give a successful read holding an empty optional; only a
// string gives a value, e.g. "/tmp/h".
TEST(InvocationArguments, OptionalKeysTreatNullLikeAbsence) {
    auto sink = std::make_shared<Captured>();
    auto call = make_call("list_history_files", {{"historyDir", nullptr}, {"other", 1}}, sink);
    auto value = call.optional_string_arg("historyDir");
    ASSERT_TRUE(value.has_value());
    EXPECT_FALSE(value->has_value());
    EXPECT_FALSE(call.optional_string_arg("missing")->has_value());
    auto call2 = make_call("list_history_files", {{"historyDir", "/tmp/h"}}, sink);
    EXPECT_EQ(call2.optional_string_arg("historyDir")->value(), "/tmp/h");
    call.resolve_null();
    call2.resolve_null();
}

// With a bytes payload attached, both readers refuse every JSON key with one message, even though
// the args still hold a string path.
TEST(InvocationArguments, ABytesPayloadCarriesNoJsonValues) {
    auto sink = std::make_shared<Captured>();
    auto call = make_call("open_file", {{"path", "/x"}}, sink, ws::Bytes{std::byte{1}});
    const std::string expected = "invalid args `path` for command `open_file`: command open_file expected a value "
                                 "for key path but the IPC call used a bytes payload";
    EXPECT_EQ(call.string_arg("path").error(), expected);
    EXPECT_EQ(call.optional_string_arg("path").error(), expected);
    call.resolve_null();
}

// reject answers first, so the later resolve_null is ignored and the sink keeps the error "first".
// The second call is destroyed with no answer given and still reports an error, so its caller
// receives an answer even then.
TEST(InvocationAnswers, OnlyTheFirstAnswerCountsAndAForgottenCallIsRejected) {
    auto sink = std::make_shared<Captured>();
    {
        auto call = make_call("x", json::object(), sink);
        call.reject("first");
        call.resolve_null();
    }
    ASSERT_TRUE(sink->answer);
    EXPECT_EQ(sink->answer->kind, ws::Answer::Kind::error);
    EXPECT_EQ(sink->answer->text, "first");

    auto forgotten = std::make_shared<Captured>();
    { auto call = make_call("lost", json::object(), forgotten); }
    ASSERT_TRUE(forgotten->answer);
    EXPECT_EQ(forgotten->answer->kind, ws::Answer::Kind::error);
}

// resolve with an ordered_json keeps insertion order (ready, url, message) in the compact text
// instead of sorting the keys.
TEST(InvocationAnswers, OrderedRecordsKeepTheirKeyOrder) {
    auto sink = std::make_shared<Captured>();
    auto call = make_call("x", json::object(), sink);
    nlohmann::ordered_json record;
    record["ready"] = false;
    record["url"] = "http://127.0.0.1:1";
    record["message"] = "m";
    call.resolve(record);
    ASSERT_TRUE(sink->answer);
    EXPECT_EQ(sink->answer->text, R"({"ready":false,"url":"http://127.0.0.1:1","message":"m"})");
}

} // namespace
