/*
 * Tests the setup-progress shorthands, which turn a phase, message and percent into one compact
 * JSON event named setup-progress and also log a line for each record, and the log module's sink
 * and level filter. FakeApp keeps the emitted events so payload texts can be compared exactly, and
 * LogCapture gathers the log records.
 */
#include "sidecar/base/log.hpp"
#include "sidecar/base/progress.hpp"

#include "support/fake_app.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vornelda::sidecar {
namespace {

using testing::FakeApp;
using testing::TempDir;

using testing::LogCapture;

// emit_setup sends state running, emit_setup_ready forces percent 100 and state ready, and
// emit_setup_failed forces percent 0 and state failed with its detail, which stays a string even
// when empty; keys keep a fixed order and emit_setup_event passes percent through as given, 250
// included.
TEST(SetupProgress, ShorthandsSendExactCompactRecords) {
    TempDir tmp;
    FakeApp app(tmp.path());
    emit_setup(app, "runtime", "Preparing managed Python 3.12 runtime...", 5);
    emit_setup_ready(app, "models", "PP-OCRv5 ONNX models are ready");
    emit_setup_failed(app, "verify", "RapidOCR verification failed", "boom");
    emit_setup_failed(app, "lama", "Failed to download LaMa model", "");
    emit_setup_event(app, "runtime", "Downloading managed Python 3.12 runtime...", 11, "downloading", 10000000,
                     17651819, std::nullopt);
    emit_setup_event(app, "paddle", "over", 250, "running", std::nullopt, std::nullopt, std::nullopt);

    const std::vector<std::string> expected = {
        R"({"phase":"runtime","message":"Preparing managed Python 3.12 runtime...","percent":5,"state":"running","bytes_downloaded":null,"bytes_total":null,"detail":null})",
        R"({"phase":"models","message":"PP-OCRv5 ONNX models are ready","percent":100,"state":"ready","bytes_downloaded":null,"bytes_total":null,"detail":null})",
        R"({"phase":"verify","message":"RapidOCR verification failed","percent":0,"state":"failed","bytes_downloaded":null,"bytes_total":null,"detail":"boom"})",
        R"({"phase":"lama","message":"Failed to download LaMa model","percent":0,"state":"failed","bytes_downloaded":null,"bytes_total":null,"detail":""})",
        R"({"phase":"runtime","message":"Downloading managed Python 3.12 runtime...","percent":11,"state":"downloading","bytes_downloaded":10000000,"bytes_total":17651819,"detail":null})",
        R"({"phase":"paddle","message":"over","percent":250,"state":"running","bytes_downloaded":null,"bytes_total":null,"detail":null})",
    };
    EXPECT_EQ(app.payloads("setup-progress"), expected);
    EXPECT_EQ(app.events().size(), expected.size());
}

TEST(SetupProgress, TextsSurviveJsonEscaping) {
    TempDir tmp;
    FakeApp app(tmp.path());
    // Quotes, a backslash, a newline and a tab must all be escaped so the payload stays on one
    // line and parses back to the same message.
    const std::string message = "say \"hi\" \\ path\nnext\tline";
    emit_setup(app, "venv", message, 30);
    auto payloads = app.payloads("setup-progress");
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0].find('\n'), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(payloads[0])["message"], message);
}

// emit throws here, yet each record is still logged and emit_setup lets no exception out; the log
// line has the form [setup] phase: message (percent%, state) and leaves out the failure detail.
TEST(SetupProgress, LogsEachRecordEvenWhenEmittingFails) {
    class FailingApp : public FakeApp {
    public:
        using FakeApp::FakeApp;
        void emit(std::string_view, std::string) override { throw std::runtime_error("no web view"); }
    };
    TempDir tmp;
    FailingApp app(tmp.path());
    LogCapture capture;
    EXPECT_NO_THROW(emit_setup(app, "runtime", "Preparing managed Python 3.12 runtime...", 5));
    emit_setup_failed(app, "venv", "OCR engine setup failed", "detail not logged");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].target, "vornelda_desktop_beta_lib::sidecar");
    EXPECT_EQ(records[0].text, "[setup] runtime: Preparing managed Python 3.12 runtime... (5%, running)");
    EXPECT_EQ(records[1].text, "[setup] venv: OCR engine setup failed (0%, failed)");
}

// With no sink nothing is enabled; a sink set at Warn gets Warn and Error but not Info, and after
// clear_sink messages reach no sink.
TEST(Logging, NothingReachesASinkBelowItsLevelOrWithoutOne) {
    log::clear_sink();
    EXPECT_FALSE(log::enabled(log::Level::Error));
    std::vector<std::string> seen;
    log::set_sink([&](log::Level, std::string_view, std::string_view text) { seen.emplace_back(text); },
                  log::Level::Warn);
    log::info("dropped");
    log::warn("kept");
    log::error("kept too");
    log::clear_sink();
    log::error("after clear");
    EXPECT_EQ(seen, (std::vector<std::string>{"kept", "kept too"}));
}

} // namespace
} // namespace vornelda::sidecar
