/*
 * Checks how the host reads the sidecar's health answer and how waiting for readiness uses it. A
 * parameterized suite feeds bodies to parse_health_answer and compares the OCR flag, the message
 * and two labels built from defaults. The HealthCheckTest cases run on the RunningSidecarTest
 * harness, where configure_sidecars scripts the fake sidecar's status, body, token proof and early
 * failures, and requests() reports what it was asked. Together they cover the token challenge, the
 * retirement of older answers on restart, and wait_for_service's retry schedule with its ready and
 * failure outcomes.
 */
#include "running_sidecar_harness.hpp"

#include "sidecar/run/health.hpp"
#include "sidecar/run/service_wait.hpp"
#include "sidecar/run/sidecar_token.hpp"
#include "sidecar/state/state.hpp"

#include <gmock/gmock.h>

namespace vornelda::testing {
namespace {

using ::testing::ElementsAreArray;

// One body and its expected parse: answered says whether parsing yields a value, and the other
// fields are compared only when it does.
struct HealthCase {
    const char* body;
    bool answered;
    bool ocr;
    const char* message;
    const char* model_label;
    const char* runtime_label;
};

// gtest prints the parameter through this, so failure messages show the body text instead of raw
// struct bytes.
void PrintTo(const HealthCase& c, std::ostream* os) { *os << c.body; }

class HealthAnswerTest : public ::testing::TestWithParam<HealthCase> {};

TEST_P(HealthAnswerTest, ReadsTheBodyIntoFlagsAndLabels) {
    const auto& c = GetParam();
    auto health = sidecar::parse_health_answer(c.body);
    ASSERT_EQ(health.has_value(), c.answered) << c.body;
    if (!health) return;
    EXPECT_EQ(health->ocr, c.ocr);
    EXPECT_EQ(health->message, c.message);
    EXPECT_EQ(health->model_label, c.model_label);
    EXPECT_EQ(health->runtime_label, c.runtime_label);
}

// Labels fall back to defaults when fields are absent or not strings. The model label defaults to
// PP-OCRv5 with modelType appended after a space, the runtime label defaults to Local OCR, and a
// provider gives "provider via runtime". Explicit empty strings stay empty. Any valid JSON, even
// null or an array, is an answer; invalid text, trailing text or an empty body is not.
INSTANTIATE_TEST_SUITE_P(
    Bodies, HealthAnswerTest,
    ::testing::Values(
        HealthCase{R"({"ocr":true})", true, true, "", "PP-OCRv5", "Local OCR"},
        HealthCase{R"({"ocr":true,"message":"ok","model":"PP-OCRv5","modelType":"mobile","provider":"RapidOCR","runtime":"ONNXRuntime"})",
                   true, true, "ok", "PP-OCRv5 mobile", "RapidOCR via ONNXRuntime"},
        HealthCase{R"({"model":"PP-OCRv5","modelType":"server"})", true, false, "", "PP-OCRv5 server", "Local OCR"},
        HealthCase{R"({"modelType":"server"})", true, false, "", "PP-OCRv5 server", "Local OCR"},
        HealthCase{R"({"provider":"PaddleOCR"})", true, false, "", "PP-OCRv5", "PaddleOCR via Local OCR"},
        HealthCase{R"({"runtime":"ONNXRuntime"})", true, false, "", "PP-OCRv5", "ONNXRuntime"},
        HealthCase{R"({"model":"","runtime":""})", true, false, "", "", ""},
        HealthCase{R"({"ocr":"true","message":5,"model":null,"runtime":["x"]})", true, false, "", "PP-OCRv5", "Local OCR"},
        HealthCase{"null", true, false, "", "PP-OCRv5", "Local OCR"},
        HealthCase{R"(["ocr",true])", true, false, "", "PP-OCRv5", "Local OCR"},
        HealthCase{"not json", false, false, "", "", ""},
        HealthCase{R"({"ocr":true} trailing)", false, false, "", "", ""},
        HealthCase{"", false, false, "", "", ""}),
    [](const auto& info) { return "body" + std::to_string(info.index); });

class HealthCheckTest : public RunningSidecarTest {};

TEST_F(HealthCheckTest, OnlyASuccessStatusWithJsonIsAnAnswer) {
    configure_sidecars({nlohmann::json::object()});
    record_standalone_sidecar();

    struct Case {
        int status;
        const char* body;
        bool answered;
    };
    // A 503 or 204 status is refused whatever the body holds, and so is a non-JSON body under 200.
    const Case cases[] = {
        {200, R"({"ocr":true,"message":"ready"})", true},
        {503, R"({"ocr":true,"message":"ready"})", false},
        {200, "<html>not json</html>", false},
        {204, "", false},
        // Parsed, it would be an answer with every default, but it cannot carry the token's proof.
        {200, "null", false},
    };
    for (const auto& c : cases) {
        // Each case replaces the scripted health reply before checking again.
        configure_sidecars({{{"health", {{"status", c.status}, {"body", c.body}}}}});
        EXPECT_EQ(sidecar::health_check().has_value(), c.answered) << c.status << " " << c.body;
    }
}

TEST_F(HealthCheckTest, TheTokenOfAnotherSpawnIsRefused) {
    configure_sidecars({nlohmann::json::object()});
    record_standalone_sidecar();
    ASSERT_TRUE(sidecar::health_check().has_value());

    // A newly issued token no longer matches the proof the running sidecar computes from its old
    // one, so its answer is refused.
    sidecar::issue_sidecar_token();
    EXPECT_FALSE(sidecar::health_check().has_value());
}

TEST_F(HealthCheckTest, OnlyAnAnswerThatProvesTheTokenIsTheEngine) {
    // Whatever else listens on the port (a program that took a crashed sidecar's port) may
    // answer {"ocr":true}; it cannot answer the challenge with the token's HMAC.
    configure_sidecars({nlohmann::json::object()});
    record_standalone_sidecar();
    // The sidecar answers with the token's proof, a wrong proof or none; only the first counts.
    const std::pair<const char*, bool> cases[] = {{"token", true}, {"wrong", false}, {"none", false}};
    for (auto [proof, answered] : cases) {
        configure_sidecars({{{"health", {{"body", R"({"ocr":true})"}, {"proof", proof}}}}});
        EXPECT_EQ(sidecar::health_check().has_value(), answered) << proof;
    }
    // Each check sends a challenge of its own.
    auto asked = requests("/health");
    ASSERT_EQ(asked.size(), 3u);
    // Three checks made three requests. The first two differ, so a challenge is not reused, and
    // each is 32 lowercase hex digits.
    EXPECT_NE(asked[0]["query"], asked[1]["query"]);
    EXPECT_THAT(asked[0]["query"].get<std::string>(), ::testing::MatchesRegex("challenge=[0-9a-f]{32}"));
    // Whatever listens on the port is asked: it never learns the token from the check.
    for (const auto& request : asked) EXPECT_FALSE(request["headers"].contains("X-Vornelda-Token")) << request;
}

TEST_F(HealthCheckTest, NoAnswerCountsWhileNoSidecarIsRecorded) {
    configure_sidecars({nlohmann::json::object()});
    // This sidecar runs but was never recorded, and it gets no request at all: health_check asks
    // only a recorded sidecar.
    auto unrecorded = start_standalone_sidecar();

    EXPECT_FALSE(sidecar::health_check().has_value());
    EXPECT_TRUE(requests("/health").empty());
    unrecorded.kill_and_reap();
}

TEST_F(HealthCheckTest, AnAnswerAskedBeforeARestartBeganIsDropped) {
    configure_sidecars({nlohmann::json::object()});
    record_standalone_sidecar();
    auto answer = sidecar::health_check();
    ASSERT_TRUE(answer.has_value());

    // What a restart does first; the answer lands just after it.
    sidecar::retire_sidecar_answers("Restarting local OCR engine");
    // retire_sidecar_answers starts a new generation, so the answer taken before it is refused,
    // the flags stay cleared and the restart message stays current.
    EXPECT_FALSE(sidecar::record_health_answer(*answer));

    EXPECT_FALSE(sidecar::SERVICE_READY.load());
    EXPECT_FALSE(sidecar::OCR_READY.load());
    EXPECT_EQ(sidecar::current_message(), "Restarting local OCR engine");
    // An answer of the new generation counts.
    auto fresh = sidecar::health_check();
    ASSERT_TRUE(fresh.has_value());
    EXPECT_TRUE(sidecar::record_health_answer(*fresh));
    EXPECT_TRUE(sidecar::SERVICE_READY.load());
}

TEST_F(HealthCheckTest, WaitTakesTheAnswerOfTheThirdAttempt) {
    configure_sidecars({{{"health",
                          {{"fail_first", 2},
                           {"body", R"({"ocr":true,"model":"PP-OCRv5","modelType":"mobile","provider":"RapidOCR","runtime":"ONNXRuntime"})"}}}}});
    record_standalone_sidecar();
    std::vector<std::chrono::milliseconds> sleeps;
    // The sleeper hook records each wait instead of sleeping, so the schedule is checked without
    // any delay.
    sidecar::set_sleeper_for_tests([&](std::chrono::milliseconds d) { sleeps.push_back(d); });
    // Stale labels let the test show that the answer's labels replace them.
    sidecar::set_engine_labels("old model", "old runtime");

    EXPECT_TRUE(sidecar::wait_for_service(*app));

    // Two failed attempts, each followed by a 500 ms wait, then the third succeeds: three
    // requests, two sleeps and one status event.
    EXPECT_THAT(sleeps, ElementsAreArray({500ms, 500ms}));
    EXPECT_TRUE(sidecar::SERVICE_READY.load());
    EXPECT_TRUE(sidecar::OCR_READY.load());
    EXPECT_EQ(sidecar::current_model_label(), "PP-OCRv5 mobile");
    EXPECT_EQ(sidecar::current_runtime_label(), "RapidOCR via ONNXRuntime");
    EXPECT_EQ(sidecar::current_message(), "Local OCR engine is ready");
    auto events = status_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["ready"], true);
    EXPECT_EQ(events[0]["message"], "Local OCR engine is ready");
    EXPECT_EQ(requests("/health").size(), 3u);
}

TEST_F(HealthCheckTest, AnAnswerWithOcrFalseStillEndsTheWait) {
    configure_sidecars({{{"health", {{"body", R"({"ocr":false,"message":"Model failed to load"})"}}}}});
    record_standalone_sidecar();
    use_no_sleeps();

    // Any valid answer ends the wait; ocr false only leaves OCR_READY false and makes the
    // sidecar's own message current.
    EXPECT_TRUE(sidecar::wait_for_service(*app));
    EXPECT_TRUE(sidecar::SERVICE_READY.load());
    EXPECT_FALSE(sidecar::OCR_READY.load());
    EXPECT_EQ(sidecar::current_message(), "Model failed to load");
}

TEST_F(HealthCheckTest, WaitGivesUpAfterSixtyAttempts) {
    // A recorded sidecar that runs but never listens.
    record_silent_process();
    // Nothing listens on this free port. The flags start true so the test can show that failure
    // clears them.
    sidecar::SERVICE_PORT.store(free_port());
    sidecar::SERVICE_READY.store(true);
    sidecar::OCR_READY.store(true);
    std::vector<std::chrono::milliseconds> sleeps;
    sidecar::set_sleeper_for_tests([&](std::chrono::milliseconds d) { sleeps.push_back(d); });

    EXPECT_FALSE(sidecar::wait_for_service(*app));

    // Ten waits of 500 ms, then fifty of 1000 ms, sixty in all: 5 s plus 50 s of waiting before
    // the wait gives up.
    std::vector<std::chrono::milliseconds> expected(10, 500ms);
    expected.resize(60, 1000ms);
    EXPECT_EQ(sleeps, expected);
    EXPECT_FALSE(sidecar::SERVICE_READY.load());
    EXPECT_FALSE(sidecar::OCR_READY.load());
    EXPECT_EQ(sidecar::current_message(), "Local OCR sidecar did not start");
    auto events = status_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["message"], "Local OCR sidecar did not start");
}

} // namespace
} // namespace vornelda::testing
