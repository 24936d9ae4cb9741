/*
 * Tests sidecar::local_ocr_recognize against the fixture sidecar, whose replies per spawn are set
 * with configure_sidecars and whose received requests are read back. A request goes to the sidecar
 * this application recorded; an engine not ready is restarted before the first attempt. A failed
 * attempt restarts the sidecar once and retries, and two failures are joined as "first; retry
 * failed: second". Page errors (400, 413, 415, 422) are returned at once without a restart. Bodies
 * come back verbatim once they parse as JSON, and rejection texts are decoded by their charset.
 */
#include "running_sidecar_harness.hpp"

#include "sidecar/run/recognize.hpp"
#include "sidecar/run/restart.hpp"
#include "sidecar/state/state.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <future>

namespace vornelda::testing {
namespace {

using sidecar::log::Level;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// A fixture reply with status 200 and a body for one 4 by 2 page with no lines; a success returns
// this body text unchanged.
const nlohmann::json kOk = {{"status", 200}, {"body", R"({"status":"ok","pages":[{"width":4,"height":2,"lines":[]}]})"}};

// Fixture with a sidecar and a ready virtual environment installed and short sleeps.
class RecognizeTest : public RunningSidecarTest {
protected:
    void SetUp() override {
        RunningSidecarTest::SetUp();
        install_sidecar();
        install_ready_venv();
        use_short_sleeps();
    }

    // A ready engine: the first sidecar started and answered.
    void start_ready(const nlohmann::json& spawns) {
        configure_sidecars(spawns);
        auto restarted = sidecar::restart_sidecar(*app);
        ASSERT_TRUE(restarted.has_value()) << restarted.error();
        // Clearing the restart's events leaves only those of the recognise call under test.
        app->clear_events();
    }

    auto recognize(std::optional<std::string> mode = std::nullopt) {
        // "QUJD" is short base64 text sent as the file; the recognise call passes it through
        // unchanged.
        return sidecar::local_ocr_recognize(app, "QUJD", "page-1.png", std::move(mode));
    }

    std::vector<nlohmann::json> ocr_requests() const { return requests("/ocr"); }
};

TEST_F(RecognizeTest, AReadyEngineAnswersWithTheBodyWithoutARestart) {
    start_ready({{{"ocr", {kOk}}}});

    auto result = recognize();

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->text, kOk["body"].get<std::string>());
    EXPECT_EQ(spawn_count(), 1);
    auto sent = ocr_requests();
    ASSERT_EQ(sent.size(), 1u);
    // The body has its keys in sorted order, with erasureMode defaulted to "standard" and fileType
    // 1.
    EXPECT_EQ(sent[0]["body"], R"({"erasureMode":"standard","file":"QUJD","fileType":1,"filename":"page-1.png"})");
    EXPECT_EQ(sent[0]["headers"]["Content-Type"], "application/json");
    // No Expect header is sent, so the body goes in one request without waiting for a continue
    // answer.
    EXPECT_FALSE(sent[0]["headers"].contains("Expect"));
    // A ready engine sends no status event on the way.
    EXPECT_TRUE(app->payloads("local-ocr-status").empty());
}

TEST_F(RecognizeTest, TheErasureModeIsSentAsGiven) {
    start_ready({{{"ocr", {kOk}}}});
    // No mode gives "standard", while an empty string is kept as it is and quotes are escaped as
    // JSON.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, R"("erasureMode":"standard")"},
        {"", R"("erasureMode":"")"},
        {"precise", R"("erasureMode":"precise")"},
        {"with \"quote\"", R"("erasureMode":"with \"quote\"")"},
    };
    for (const auto& [mode, expected] : cases) {
        ASSERT_TRUE(recognize(mode).has_value());
        // erasureMode is always the first member, followed by file.
        EXPECT_THAT(ocr_requests().back()["body"].get<std::string>(), StartsWith("{" + expected + ",\"file\""));
    }
}

TEST_F(RecognizeTest, AnEngineNotReadyIsRestartedBeforeTheFirstAttempt) {
    start_ready({{{"ocr", {kOk}}}});
    // Marking the engine not ready forces a restart; the one /ocr request went to spawn index 1,
    // the second sidecar.
    sidecar::OCR_READY.store(false);

    ASSERT_TRUE(recognize().has_value());

    EXPECT_EQ(spawn_count(), 2);
    auto sent = ocr_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["spawn"], 1);
}

TEST_F(RecognizeTest, ARestartThatFailsBeforeTheFirstAttemptIsTheError) {
    // The second spawn's health reports the engine not ready, so the restart fails with that
    // message and no page is sent.
    start_ready({{{"ocr", {kOk}}}, {{"health", {{"body", R"({"ocr":false,"message":"Engine broken"})"}}}}});
    sidecar::SERVICE_READY.store(false);

    auto result = recognize();

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Engine broken");
    EXPECT_TRUE(ocr_requests().empty());
}

TEST_F(RecognizeTest, TheSameRejectionTwiceIsJoinedAfterOneRestart) {
    const nlohmann::json rejected = {{"status", 500}, {"body", "Image could not be decoded"}};
    // Both attempts get the same 500 answer: one restart in between, and the two texts joined.
    start_ready({{{"ocr", {rejected}}}});

    auto result = recognize();

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Image could not be decoded; retry failed: Image could not be decoded");
    EXPECT_EQ(spawn_count(), 2);
    EXPECT_THAT(logs_at(Level::Warn),
                ::testing::Contains("Local OCR request failed once, restarting sidecar: Image could not be decoded"));
}

TEST_F(RecognizeTest, EmptyRejectionsTwiceLeaveOnlyTheJoint) {
    // With two empty bodies only the joining text remains.
    start_ready({{{"ocr", {{{"status", 502}, {"body", ""}}}}}});

    auto result = recognize();

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "; retry failed: ");
}

TEST_F(RecognizeTest, ARejectedPageIsItsOwnErrorOnceAndTheSidecarKeepsRunning) {
    start_ready({{{"ocr", {kOk}}}});
    const pid_t pid = recorded_pid();
    // These statuses are about the page itself: each text is the error as it is, with no restart
    // and no warning.
    const std::pair<int, const char*> cases[] = {
        {400, "The request has no image: file must be base64 text"},
        {413, "The request is too large (at most 268435456 bytes)"},
        {415, "Unsupported image format: only PNG, JPEG, WebP and BMP are accepted"},
        {422, "The image is empty"},
    };
    for (auto [status, text] : cases) {
        // The running sidecar takes each new reply; spawn_count staying 1 shows no restart
        // happened.
        configure_sidecars({{{"ocr", {{{"status", status}, {"body", text}}}}}});
        auto result = recognize();
        ASSERT_FALSE(result.has_value()) << status;
        EXPECT_EQ(result.error(), text);
    }
    EXPECT_EQ(spawn_count(), 1);
    EXPECT_EQ(recorded_pid(), pid);
    EXPECT_TRUE(process_alive(pid));
    EXPECT_EQ(ocr_requests().size(), std::size(cases));
    EXPECT_TRUE(logs_at(Level::Warn).empty());
}

TEST_F(RecognizeTest, ARefusalThatIsNotAboutThePageStillRestarts) {
    // 403 is not one of the page statuses, so the first attempt restarts and the second spawn
    // answers ok.
    start_ready({{{"ocr", {{{"status", 403}, {"body", "Forbidden"}}}}}, {{"ocr", {kOk}}}});

    auto result = recognize();

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(spawn_count(), 2);
}

TEST_F(RecognizeTest, APageGoesOnlyToTheSidecarThisApplicationRecorded) {
    // Something else answers on the port while the flags still say ready (a crashed sidecar's
    // port taken over): the page must not reach it.
    configure_sidecars({{{"ocr", {kOk}}}});
    // A standalone sidecar answers on the port while both flags claim ready.
    auto stranger = start_standalone_sidecar();
    sidecar::SERVICE_READY.store(true);
    sidecar::OCR_READY.store(true);

    auto result = recognize();

    ASSERT_TRUE(result.has_value()) << result.error();
    auto sent = ocr_requests();
    ASSERT_EQ(sent.size(), 1u);
    // The request must be recorded by the last spawned sidecar, not by index 0.
    EXPECT_NE(sent[0]["spawn"], 0);
    EXPECT_EQ(sent[0]["spawn"], spawn_count() - 1);
    stranger.kill_and_reap();
}

TEST_F(RecognizeTest, AProgramThatTookThePortNeverLearnsTheTokenNorGetsThePage) {
    // The sidecar this application starts is slow to listen, and another program takes its port
    // meanwhile. That program answers every health check it is asked, with a proof keyed with
    // whatever token the request carries.
    configure_sidecars({{{"listen", false}}});
    const auto impostor_dir = tmp.path() / "impostor";
    const auto impostor_config = tmp.path() / "impostor-config.json";
    // The impostor gets its own config folder and record folder, so its requests are read apart
    // from the sidecar's.
    write_text(impostor_config, nlohmann::json({{"spawns", {{{"impostor", true}, {"ocr", {kOk}}}}}}).dump());
    // The health wait holds its first pause until the impostor listens (or the test has failed).
    std::atomic<bool> impostor_settled{false};
    // Each sleep of the health wait first blocks until the impostor listens or the test releases
    // it, then sleeps a tenth of the asked time.
    sidecar::set_sleeper_for_tests([&](std::chrono::milliseconds d) {
        wait_until([&] { return impostor_settled.load(); }, 60s);
        std::this_thread::sleep_for(d / 10);
    });
    // Kills and reaps the impostor on any exit from the test, including a failed assertion.
    struct Impostor {
        sidecar::ChildProcess process;
        ~Impostor() { process.kill_and_reap(); }
    } impostor;
    auto outcome = std::async(std::launch::async, [&] { return recognize(); });
    // Declared after the future, so it is destroyed first: it releases the sleeper before the
    // future's destructor waits for the recognise call to finish, which would otherwise hang on an
    // early failed assertion.
    struct Settle {
        std::atomic<bool>& flag;
        ~Settle() { flag = true; }
    } settle{impostor_settled};

    ASSERT_TRUE(wait_until([&] { return spawn_count() == 1; }, 30s)) << "the sidecar was never started";
    // The impostor binds the port the application gave its slow sidecar.
    const auto port = spawn_record(0)["port"].get<std::uint16_t>();
    // The impostor's token is empty; it answers health checks with a proof keyed with whatever
    // token a request carries.
    auto started = sidecar::spawn_child({.program = "/usr/bin/python3",
                                         .args = {(fs::path(VORNELDA_FIXTURES_DIR) / "fixture_sidecar.py").string()},
                                         .env = {{"FIXTURE_SIDECAR_RECORD", impostor_dir.string()},
                                                 {"FIXTURE_SIDECAR_CONFIG", impostor_config.string()},
                                                 {"VORNELDA_OCR_PORT", std::to_string(port)},
                                                 {"VORNELDA_OCR_TOKEN", ""}},
                                         .stdin_mode = sidecar::StdioMode::Null});
    ASSERT_TRUE(started.has_value());
    impostor.process = std::move(started->process);
    ASSERT_TRUE(wait_until([&] { return accepts_connections(port); }, 30s)) << "the impostor did not listen";
    impostor_settled = true;

    auto result = outcome.get();

    // The recognise call must give up with "did not start" rather than trust the impostor's health
    // answers.
    ASSERT_FALSE(result.has_value()) << "the page went to the impostor";
    EXPECT_EQ(result.error(), "Local OCR sidecar did not start");
    EXPECT_FALSE(sidecar::SERVICE_READY.load());
    const auto asked = recorded_requests(impostor_dir);
    ASSERT_FALSE(recorded_requests(impostor_dir, "/health").empty()) << "the impostor was never asked";
    // Every request the impostor got is a health check without the token header, so the token
    // never left the application.
    for (const auto& request : asked) {
        EXPECT_EQ(request["path"], "/health") << request;
        EXPECT_FALSE(request["headers"].contains("X-Vornelda-Token")) << request;
    }
    for (const auto& status : status_events()) EXPECT_EQ(status["ready"], false) << status;
}

TEST_F(RecognizeTest, TheAnswerReachesThePageAsItsOwnTextOnceItIsValidJson) {
    // Member order, white space and number spelling are the sidecar's own, and a long string
    // in it is checked like any other: a control character in it makes the body invalid.
    const std::string long_text(8192, 'A');
    // Spaces, the number 1.50 and the trailing newline would change if the body were
    // re-serialised, so returning it byte for byte shows it is passed through.
    const std::string valid = "{ \"status\" : \"ok\", \"b\": 1.50, \"a\": [\"" + long_text + "\"] }\n";
    std::string broken = "{\"status\":\"ok\",\"x\":\"" + long_text + "\"}";
    // Index 100 lies inside the long string, whose text starts at index 20, and a raw tab is not
    // allowed in a JSON string.
    broken[100] = '\t';
    std::string expected_error;
    // The expected error is the parser's own message for the same broken body.
    try {
        (void)nlohmann::json::parse(broken);
    } catch (const nlohmann::json::exception& e) {
        expected_error = e.what();
    }
    ASSERT_FALSE(expected_error.empty());
    start_ready({{{"ocr", {{{"status", 200}, {"body", valid}}}}},
                 {{"ocr", {{{"status", 200}, {"body", broken}}}}}});

    auto result = recognize();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->text, valid);

    // Both attempts now get the broken body, so the error repeats the parse failure on each side
    // of the join.
    configure_sidecars({{{"ocr", {{{"status", 200}, {"body", broken}}}}}});
    result = recognize();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Local OCR JSON parse failed: " + expected_error +
                                  "; retry failed: Local OCR JSON parse failed: " + expected_error);
}

TEST_F(RecognizeTest, TheRetryReachesTheRestartedSidecarOnItsNewPort) {
    // The first spawn's reply is not JSON, so the call restarts and retries on the second spawn.
    start_ready({{{"ocr", {{{"status", 200}, {"body", "not json"}}}}}, {{"ocr", {kOk}}}});
    const auto first_port = sidecar::SERVICE_PORT.load();

    auto result = recognize();

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(nlohmann::json::parse(result->text)["status"], "ok");
    auto sent = ocr_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["spawn"], 0);
    EXPECT_EQ(sent[1]["spawn"], 1);
    // The Host headers show the retry went to the new port, not the old one.
    EXPECT_EQ(sent[0]["headers"]["Host"], "127.0.0.1:" + std::to_string(first_port));
    EXPECT_EQ(sent[1]["headers"]["Host"], "127.0.0.1:" + std::to_string(sidecar::SERVICE_PORT.load()));
    EXPECT_NE(first_port, sidecar::SERVICE_PORT.load());
    auto warns = logs_at(Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_THAT(warns[0], StartsWith("Local OCR request failed once, restarting sidecar: Local OCR JSON parse failed: "));
}

TEST_F(RecognizeTest, AFailedRestartBetweenAttemptsIsTheWholeError) {
    // The restart between the attempts never gets a listening sidecar, so its failure replaces
    // both attempts' errors.
    start_ready({{{"ocr", {{{"status", 500}, {"body", "first"}}}}}, {{"listen", false}}});
    use_no_sleeps();

    auto result = recognize();

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Local OCR sidecar did not start");
    EXPECT_EQ(ocr_requests().size(), 1u);
}

TEST_F(RecognizeTest, NoAnswerAtAllNamesTheUrl) {
    start_ready({{{"ocr", {kOk}}}, {{"listen", false}}});
    // Nothing answers on the port any more, although the sidecar still runs.
    const auto port = free_port();
    sidecar::SERVICE_PORT.store(port);
    use_no_sleeps();

    auto result = recognize();

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Local OCR sidecar did not start");
    auto warns = logs_at(Level::Warn);
    ASSERT_FALSE(warns.empty());
    // The warning of the first failure names the full /ocr URL with the moved port.
    EXPECT_THAT(warns[0], StartsWith("Local OCR request failed once, restarting sidecar: Local OCR request failed for "
                                     "http://127.0.0.1:" + std::to_string(port) + "/ocr: "));
}

TEST_F(RecognizeTest, ABodyCutShortIsAResponseFailure) {
    // The reply is short by 100 bytes of its declared length, so both attempts fail while reading
    // the response.
    start_ready({{{"ocr", {{{"status", 200}, {"body", R"({"status":"ok"})"}, {"short_by", 100}}}}}});

    auto result = recognize();

    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error(), StartsWith("Local OCR response failed: "));
    EXPECT_THAT(result.error(), ::testing::HasSubstr("; retry failed: Local OCR response failed: "));
}

TEST_F(RecognizeTest, RejectionTextsAreDecodedByTheirCharset) {
    // Each rejection body is given as raw bytes with a content type; the expected error shows both
    // decoded to UTF-8 text.
    const nlohmann::json latin1 = {{"status", 500}, {"body_hex", "4661696c65643a20e97465"},
                                   {"content_type", "text/plain; charset=ISO-8859-1"}};
    const nlohmann::json bom16 = {{"status", 500}, {"body_hex", "fffe4f004b00"}, {"content_type", "text/plain; charset=utf-8"}};
    start_ready({{{"ocr", {latin1}}}, {{"ocr", {bom16}}}});

    auto result = recognize();

    ASSERT_FALSE(result.has_value());
    // The second body does not follow its utf-8 label, and the expected text shows it is decoded
    // anyway.
    EXPECT_EQ(result.error(), "Failed: \xC3\xA9te; retry failed: OK");
}

TEST_F(RecognizeTest, ATenMegabytePageTravelsWholeBothWays) {
    // A page of 10 MiB, sent as the file text and echoed back as the erased background.
    constexpr std::size_t kPage = 10 * 1024 * 1024;
    start_ready({{{"ocr", {{{"status", 200}, {"erased_bytes", kPage}}}}}});
    std::vector<std::string> timings;
    // A Debug sink collects only the timing line of the request.
    sidecar::log::set_sink(
        [&](sidecar::log::Level, std::string_view, std::string_view text) {
            if (text.starts_with("Local OCR request timing")) timings.emplace_back(text);
        },
        sidecar::log::Level::Debug);
    const std::string image(kPage, 'Q');

    const auto started = std::chrono::steady_clock::now();
    auto result = sidecar::local_ocr_recognize(app, image, "page-1.png", std::nullopt);
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(result.has_value()) << result.error();
    // The erased background is the page plus 22 characters, the length of a
    // "data:image/png;base64," prefix.
    EXPECT_EQ(nlohmann::json::parse(result->text)["pages"][0]["erasedBackground"].get<std::string>().size(), kPage + 22);
    auto sent = ocr_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body_length"], kPage + 73);
    EXPECT_FALSE(sent[0]["headers"].contains("Expect"));
    ASSERT_EQ(timings.size(), 1u);
    // Puts the timing line into the test report as a property.
    RecordProperty("timing", timings[0]);
    std::cout << timings[0] << "; whole call "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

} // namespace
} // namespace vornelda::testing
