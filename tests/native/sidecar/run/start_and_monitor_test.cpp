/*
 * Drives sidecar::start_and_monitor end to end against fake sidecar processes from the
 * running-sidecar harness, then reads back the global flags, the current message, the emitted app
 * events and the logs. A run provisions, spawns the sidecar, waits for its health answer and
 * leaves a monitor polling /health. The tests follow that path through a clean start, missed
 * checks, a crash and restart, giving up after repeated failed restarts, retries, and failures in
 * the verify and models phases. Successive spawns take successive configure_sidecars entries, as
 * the "first"/"second" restart test shows.
 */
#include "running_sidecar_harness.hpp"

#include "sidecar/run/monitor.hpp"
#include "sidecar/run/start_and_monitor.hpp"
#include "sidecar/state/state.hpp"

#include <gmock/gmock.h>

namespace vornelda::testing {
namespace {

using sidecar::log::Level;

class StartAndMonitorTest : public RunningSidecarTest {
protected:
    // The base setup must run before the sidecar and data are installed. The 40ms monitor interval
    // lets the wait_until loops see several health checks within their timeouts.
    void SetUp() override {
        RunningSidecarTest::SetUp();
        install_sidecar();
        install_provisioned_data();
        use_short_sleeps();
        sidecar::set_monitor_interval_for_tests(40ms);
    }

    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& e : app->events()) names.push_back(e.name);
        return names;
    }

    bool has_status_message(std::string_view message) const {
        for (const auto& s : status_events())
            if (s["message"] == message) return true;
        return false;
    }

    // Builds a sidecar configuration whose /health body reports OCR ready with the given message.
    // A "{n}" in the message differs from one answer to the next, and the first answer reads
    // "answer 0", which is how the unreachable check below tells the last real answer apart from
    // repeats.
    static nlohmann::json healthy(const std::string& message) {
        return {{"health", {{"body", R"({"ocr":true,"message":")" + message + R"(","model":"PP-OCRv5","modelType":"mobile","provider":"RapidOCR","runtime":"ONNXRuntime"})"}}}};
    }
};

TEST_F(StartAndMonitorTest, ProvisionsStartsWaitsAndThenWatches) {
    configure_sidecars({healthy("answer {n}")});
    // Set true on purpose: the run recomputes it, and the expectation below shows it ends false.
    sidecar::LAMA_READY.store(true);

    sidecar::start_and_monitor(app);

    // The start flag stays set after a successful run, which is what turns the second call below
    // into a no-op.
    EXPECT_TRUE(sidecar::SETUP_RUNNING.load());
    EXPECT_FALSE(sidecar::LAMA_READY.load());
    EXPECT_TRUE(sidecar::SERVICE_READY.load());
    EXPECT_TRUE(sidecar::OCR_READY.load());
    EXPECT_EQ(sidecar::current_runtime_label(), "RapidOCR via ONNXRuntime");

    // Up to the end of the wait: status, the setup records, status after the spawn, status at the
    // end of the wait.
    auto events = app->events();
    // The first event is the initial status. The last two are the status sent after the spawn and
    // the one sent when the health wait ends.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().name, "local-ocr-status");
    std::vector<std::string> setup;
    for (const auto& e : events)
        if (e.name == "setup-progress") setup.push_back(e.payload);
    ASSERT_GE(setup.size(), 2u);
    // The final two setup records are the verify phase running at 88 percent and then ready at
    // 100.
    EXPECT_EQ(setup[setup.size() - 2],
              R"({"phase":"verify","message":"Verifying RapidOCR engine...","percent":88,"state":"running","bytes_downloaded":null,"bytes_total":null,"detail":null})");
    EXPECT_EQ(setup.back(),
              R"({"phase":"verify","message":"RapidOCR engine is ready","percent":100,"state":"ready","bytes_downloaded":null,"bytes_total":null,"detail":null})");
    ASSERT_EQ(events[events.size() - 1].name, "local-ocr-status");
    ASSERT_EQ(events[events.size() - 2].name, "local-ocr-status");
    EXPECT_THAT(events[events.size() - 2].payload, ::testing::HasSubstr("Starting local OCR engine on port"));
    EXPECT_THAT(events[events.size() - 1].payload, ::testing::HasSubstr(R"("message":"answer 0")"));
    EXPECT_THAT(logs_at(Level::Info), ::testing::IsSupersetOf({"OCR dependency setup complete", "OCR model setup complete"}));

    // The monitor keeps checking.
    ASSERT_TRUE(wait_until([&] { return requests("/health").size() >= 4; }));

    // A second run while this one is active is refused without an event, and so is a retry.
    sidecar::start_and_monitor(app);
    // The retry still returns a value while doing nothing: after a 200ms pause there is no second
    // spawn and no new setup record.
    EXPECT_TRUE(sidecar::retry_ocr_setup(app).has_value());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(spawn_count(), 1);
    EXPECT_EQ(app->payloads("setup-progress").size(), setup.size());

    // The sidecar stops answering: two misses change nothing, the third marks it unreachable.
    configure_sidecars({{{"health", {{"status", 503}, {"body", "{}"}}}}});
    ASSERT_TRUE(wait_until([&] { return has_status_message("Local OCR sidecar is unreachable"); }));
    auto statuses = status_events();
    auto first_unreachable = std::find_if(statuses.begin(), statuses.end(), [](const nlohmann::json& s) {
        return s["message"] == "Local OCR sidecar is unreachable";
    });
    // At least four earlier statuses are needed so the indexes down to first_unreachable - 4 stay
    // in range.
    ASSERT_GE(first_unreachable - statuses.begin(), 4);
    EXPECT_EQ((*first_unreachable)["ready"], false);
    EXPECT_EQ((*first_unreachable)["ocr_ready"], false);
    // Trace: -4 carries an older message and -3 is the last real answer. -2 and -1 repeat that
    // answer with ready still true, so two misses leave the record unchanged and the third turns
    // it unreachable with both ready flags false.
    const auto last_answer = *(first_unreachable - 3);
    for (auto it = first_unreachable - 3; it != first_unreachable; ++it) {
        EXPECT_EQ((*it)["ready"], true);
        EXPECT_EQ((*it)["message"], last_answer["message"]);
    }
    EXPECT_NE((*(first_unreachable - 4))["message"], last_answer["message"]);

    // It answers again: ready, with the answer's message.
    configure_sidecars({healthy("back")});
    ASSERT_TRUE(wait_until([&] { return has_status_message("back"); }));
    EXPECT_TRUE(sidecar::SERVICE_READY.load());
}

TEST_F(StartAndMonitorTest, ASidecarThatNeverAnswersIsUnreachableFromTheThirdMissedCheck) {
    // This sidecar never opens its port, and use_no_sleeps removes the pauses in the startup wait
    // so the run gives up quickly.
    configure_sidecars({{{"listen", false}}});
    use_no_sleeps();

    sidecar::start_and_monitor(app);

    EXPECT_EQ(sidecar::current_message(), "Local OCR sidecar did not start");
    EXPECT_THAT(logs_at(Level::Warn), ::testing::Contains("Local OCR sidecar did not become healthy during startup"));
    const auto after_wait = status_events().size();
    // The miss count starts fresh for the monitor. Its first two statuses keep the startup message
    // and the third says unreachable, all three not ready.
    ASSERT_TRUE(wait_until([&] { return status_events().size() >= after_wait + 3; }));
    auto statuses = status_events();
    EXPECT_EQ(statuses[after_wait]["message"], "Local OCR sidecar did not start");
    EXPECT_EQ(statuses[after_wait + 1]["message"], "Local OCR sidecar did not start");
    EXPECT_EQ(statuses[after_wait + 2]["message"], "Local OCR sidecar is unreachable");
    for (std::size_t i = after_wait; i < after_wait + 3; ++i) EXPECT_EQ(statuses[i]["ready"], false);
}

TEST_F(StartAndMonitorTest, ACrashedSidecarIsRestartedByTheMonitor) {
    configure_sidecars({healthy("first"), healthy("second")});
    sidecar::start_and_monitor(app);
    ASSERT_TRUE(sidecar::SERVICE_READY.load());
    // Kept to show that the crashed process is gone while the replacement's recorded pid is alive.
    const pid_t crashed = recorded_pid();

    ::kill(crashed, SIGKILL);

    // The 90s limit covers three missed checks plus a restart and a new health wait. The message
    // "second" can only come from the replacement's configuration.
    ASSERT_TRUE(wait_until([&] { return sidecar::current_message() == "second"; }, 90s));
    EXPECT_TRUE(sidecar::SERVICE_READY.load());
    EXPECT_TRUE(sidecar::OCR_READY.load());
    EXPECT_EQ(spawn_count(), 2);
    EXPECT_TRUE(process_gone(crashed));
    EXPECT_TRUE(process_alive(recorded_pid()));
    EXPECT_TRUE(has_status_message("Local OCR sidecar is unreachable"));
}

TEST_F(StartAndMonitorTest, TheMonitorGivesUpAfterAFewRestartsAndRetryRestartsOnce) {
    // The first spawn is healthy. Every later one exits at once with status 1 and the stderr line
    // that ends up in the report.
    configure_sidecars({healthy("first"), {{"exit_on_start", 1}, {"stderr", {"engine exploded"}}}});
    sidecar::start_and_monitor(app);
    ASSERT_TRUE(sidecar::SERVICE_READY.load());

    ::kill(recorded_pid(), SIGKILL);

    const std::string report = "Local OCR sidecar did not start: engine exploded";
    const std::string gave_up = "Local OCR sidecar could not be restarted after 3 attempts: " + report;
    // The error log ends with exactly one entry, written when the monitor stops restarting; it
    // names the attempt count and the last start failure.
    ASSERT_TRUE(wait_until([&] { return !logs_at(Level::Error).empty(); }, 120s));
    EXPECT_THAT(logs_at(Level::Error), ::testing::ElementsAre(gave_up));
    // Once the monitor has given up nothing is running, so busy falls to false and the status
    // keeps the start failure as its message.
    ASSERT_TRUE(wait_until([&] { return status_events().back()["busy"] == false; }));
    EXPECT_EQ(status_events().back()["message"], report);
    // One initial spawn plus one per restart attempt.
    EXPECT_EQ(spawn_count(), 1 + static_cast<int>(sidecar::MONITOR_RESTART_ATTEMPTS));
    // It stays given up: no more restarts, and the report stays.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(spawn_count(), 1 + static_cast<int>(sidecar::MONITOR_RESTART_ATTEMPTS));
    EXPECT_EQ(sidecar::current_message(), report);

    // Retry, with setup complete, restarts the sidecar (and only that).
    const auto setup_events = app->payloads("setup-progress").size();
    configure_sidecars({healthy("back after retry")});
    EXPECT_TRUE(sidecar::retry_ocr_setup(app).has_value());
    ASSERT_TRUE(wait_until([&] { return sidecar::current_message() == "back after retry"; }, 90s));
    EXPECT_TRUE(sidecar::SERVICE_READY.load());
    EXPECT_EQ(spawn_count(), 2 + static_cast<int>(sidecar::MONITOR_RESTART_ATTEMPTS));
    EXPECT_EQ(app->payloads("setup-progress").size(), setup_events);
}

TEST_F(StartAndMonitorTest, OnlyOneMonitorEverRuns) {
    configure_sidecars({healthy("ready")});
    sidecar::start_and_monitor(app);
    ASSERT_TRUE(sidecar::SERVICE_READY.load());

    // A run that left the start flag cleared after its spawn: a retry then runs the sequence
    // again, but its monitor does not start beside the first.
    sidecar::SETUP_RUNNING.store(false);
    sidecar::start_and_monitor(app);

    EXPECT_EQ(spawn_count(), 1);
    EXPECT_FALSE(sidecar::start_monitor(app));
}

TEST_F(StartAndMonitorTest, AFailedSetupStepEndsTheRunAndARetryStartsAgain) {
    // The fake interpreter reads its behaviour from files in FAKE_PYTHON_STATE. Here the verify
    // program exits 1 and prints the given stderr, which the error text below repeats along with
    // the venv interpreter's path.
    auto state = tmp.path() / "python-state";
    write_text(state / "verify-exit", "1");
    write_text(state / "verify-stderr", "onnxruntime refused the model\n");
    ::setenv("FAKE_PYTHON_STATE", state.c_str(), 1);
    configure_sidecars({healthy("ready again")});

    sidecar::start_and_monitor(app);

    const std::string error = "RapidOCR engine verification failed using " + venv_python().string() +
                              ": onnxruntime refused the model";
    // A failed step ends the run: the start flag is cleared so a retry may start, and no sidecar
    // is spawned.
    EXPECT_FALSE(sidecar::SETUP_RUNNING.load());
    EXPECT_EQ(sidecar::current_message(), "RapidOCR verification failed: " + error);
    EXPECT_THAT(logs_at(Level::Error), ::testing::Contains("RapidOCR verification failed: " + error));
    auto setup = app->payloads("setup-progress");
    ASSERT_FALSE(setup.empty());
    // ordered_json keeps the key order, so dump() can be compared byte for byte with the emitted
    // record. A failed record has percent 0 and carries the error as detail.
    nlohmann::ordered_json failed = {{"phase", "verify"},           {"message", "RapidOCR verification failed"},
                                     {"percent", 0},                {"state", "failed"},
                                     {"bytes_downloaded", nullptr}, {"bytes_total", nullptr},
                                     {"detail", error}};
    EXPECT_EQ(setup.back(), failed.dump());
    auto names = event_names();
    EXPECT_EQ(names.back(), "local-ocr-status");
    EXPECT_EQ(status_events().back()["message"], "RapidOCR verification failed: " + error);
    EXPECT_EQ(spawn_count(), 0);

    // The retry runs the whole sequence again, now successfully.
    fs::remove(state / "verify-exit");
    app->clear_events();
    EXPECT_TRUE(sidecar::retry_ocr_setup(app).has_value());
    ASSERT_TRUE(wait_until([&] { return sidecar::current_message() == "ready again"; }, 90s));
    EXPECT_EQ(app->events().front().name, "local-ocr-status");
    EXPECT_TRUE(sidecar::SETUP_RUNNING.load());
    EXPECT_EQ(spawn_count(), 1);
    ::unsetenv("FAKE_PYTHON_STATE");
}

TEST_F(StartAndMonitorTest, AModelSetupFailureIsReportedInTheModelsPhase) {
    // With one model file missing and every model URL pointing at a port from free_port, the
    // models phase must download and fail.
    fs::remove(data_dir() / "models" / "ocr" / "rapid-ppocrv5-mobile" / "ch_PP-OCRv5_rec_mobile.onnx");
    const auto closed = free_port();
    const std::string base = "http://127.0.0.1:" + std::to_string(closed) + "/";
    ::setenv("VORNELDA_RAPID_DET_URL", (base + "det.onnx").c_str(), 1);
    ::setenv("VORNELDA_RAPID_REC_URL", (base + "rec.onnx").c_str(), 1);
    ::setenv("VORNELDA_RAPID_CLS_URL", (base + "cls.onnx").c_str(), 1);

    // The download URLs are needed only for this call and are unset right after it.
    sidecar::start_and_monitor(app);

    ::unsetenv("VORNELDA_RAPID_DET_URL");
    ::unsetenv("VORNELDA_RAPID_REC_URL");
    ::unsetenv("VORNELDA_RAPID_CLS_URL");
    EXPECT_FALSE(sidecar::SETUP_RUNNING.load());
    auto failed = nlohmann::json::parse(app->payloads("setup-progress").back());
    EXPECT_EQ(failed["phase"], "models");
    EXPECT_EQ(failed["message"], "OCR model setup failed");
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_EQ(failed["percent"], 0);
    // The detail text comes from the download error, so the expected message is built from the
    // record rather than fixed.
    EXPECT_EQ(sidecar::current_message(), "OCR model setup failed: " + failed["detail"].get<std::string>());
    EXPECT_EQ(spawn_count(), 0);
    EXPECT_EQ(app->events().back().name, "local-ocr-status");
}

} // namespace
} // namespace vornelda::testing
