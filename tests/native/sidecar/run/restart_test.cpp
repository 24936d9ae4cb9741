#include "running_sidecar_harness.hpp"

#include "sidecar/run/restart.hpp"
#include "sidecar/state/state.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <future>

namespace vornelda::testing {
namespace {

class RestartSidecarTest : public RunningSidecarTest {
protected:
    void SetUp() override {
        RunningSidecarTest::SetUp();
        install_sidecar();
        install_ready_venv();
        use_short_sleeps();
    }
};

TEST_F(RestartSidecarTest, WithNothingRecordedItStillStartsAndWaits) {
    configure_sidecars({nlohmann::json::object()});
    sidecar::set_message("something else");

    auto restarted = sidecar::restart_sidecar(*app);

    ASSERT_TRUE(restarted.has_value()) << restarted.error();
    EXPECT_EQ(spawn_count(), 1);
    EXPECT_TRUE(sidecar::SERVICE_READY.load());
    EXPECT_TRUE(sidecar::OCR_READY.load());
    EXPECT_EQ(sidecar::current_model_label(), "PP-OCRv5 mobile");
    // The wait's status, then the one sent as the restart ended.
    EXPECT_EQ(status_events().size(), 2u);
}

TEST_F(RestartSidecarTest, TheLastStatusOfARestartSaysNothingRunsWhateverItsOutcome) {
    // The page offers Retry only once nothing runs; it must not have to wait for its next poll.
    struct Case {
        const char* name;
        nlohmann::json behaviour;
        bool succeeds;
    };
    const Case cases[] = {
        {"answers", nlohmann::json::object(), true},
        {"answers with its engine not ready", {{"health", {{"body", R"({"ocr":false,"message":"broken"})"}}}}, false},
        {"never answers", {{"listen", false}}, false},
        {"exits at once", {{"exit_on_start", 1}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A sidecar that never answers is given up on without the pauses of the wait.
        if (c.behaviour.contains("listen")) use_no_sleeps();
        else use_short_sleeps();
        configure_sidecars({c.behaviour});
        app->clear_events();

        EXPECT_EQ(sidecar::restart_sidecar(*app).has_value(), c.succeeds);

        auto statuses = status_events();
        ASSERT_GE(statuses.size(), 2u);
        EXPECT_EQ(statuses[statuses.size() - 2]["busy"], true) << "the wait's status, sent while it ran";
        EXPECT_EQ(statuses.back()["busy"], false);
        EXPECT_EQ(statuses.back()["message"], sidecar::current_message());
    }
}

TEST_F(RestartSidecarTest, KillsAndReapsTheRecordedSidecarAndMovesToANewPort) {
    configure_sidecars({nlohmann::json::object()});
    ASSERT_TRUE(sidecar::restart_sidecar(*app).has_value());
    const pid_t first = recorded_pid();
    const auto first_port = sidecar::SERVICE_PORT.load();

    ASSERT_TRUE(sidecar::restart_sidecar(*app).has_value());

    EXPECT_NE(recorded_pid(), first);
    EXPECT_NE(sidecar::SERVICE_PORT.load(), first_port);
    // Gone entirely: killed and reaped, not left as a zombie.
    EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(first)); }));
}

TEST_F(RestartSidecarTest, ASidecarReportingItsEngineNotReadyFailsTheRestartWithItsMessage) {
    configure_sidecars({{{"health", {{"body", R"({"ocr":false,"message":"RapidOCR failed to load"})"}}}}});

    auto restarted = sidecar::restart_sidecar(*app);

    ASSERT_FALSE(restarted.has_value());
    EXPECT_EQ(restarted.error(), "RapidOCR failed to load");
    EXPECT_TRUE(sidecar::SERVICE_READY.load());
    EXPECT_FALSE(sidecar::OCR_READY.load());
}

TEST_F(RestartSidecarTest, ASidecarThatNeverAnswersFailsWithDidNotStart) {
    configure_sidecars({{{"listen", false}}});
    use_no_sleeps();

    auto restarted = sidecar::restart_sidecar(*app);

    ASSERT_FALSE(restarted.has_value());
    EXPECT_EQ(restarted.error(), "Local OCR sidecar did not start");
}

TEST_F(RestartSidecarTest, ACallerThatWaitedForASuccessfulRestartKeepsItsFreshSidecar) {
    // The first sidecar answers only at its fourth health check, so the first restart is still
    // waiting when the second caller arrives.
    configure_sidecars({{{"health", {{"fail_first", 3}}}}});
    auto first = std::async(std::launch::async, [&] { return sidecar::restart_sidecar(*app); });
    ASSERT_TRUE(wait_until([&] { return spawn_count() == 1; }));
    auto second = std::async(std::launch::async, [&] { return sidecar::restart_sidecar(*app); });

    ASSERT_TRUE(first.get().has_value());
    ASSERT_TRUE(second.get().has_value());
    const pid_t fresh = recorded_pid();
    EXPECT_EQ(spawn_record(0)["pid"], fresh);
    EXPECT_EQ(spawn_count(), 1);
    EXPECT_TRUE(process_alive(fresh));
}

TEST_F(RestartSidecarTest, ACallerWhoseProviderChangedMeanwhileStartsItsOwnSidecar) {
    // A provider switch stores the new provider while another restart is still waiting for the
    // sidecar it started with the old one; the switch's own restart must not take that result.
    configure_sidecars({{{"health", {{"fail_first", 3}}}}, nlohmann::json::object()});
    auto first = std::async(std::launch::async, [&] { return sidecar::restart_sidecar(*app); });
    ASSERT_TRUE(wait_until([&] { return spawn_count() == 1; }));
    write_text(data_dir() / "manifests" / "ocr-provider.txt", "paddle\n");
    auto second = std::async(std::launch::async, [&] { return sidecar::restart_sidecar(*app); });

    ASSERT_TRUE(first.get().has_value());
    ASSERT_TRUE(second.get().has_value());
    ASSERT_EQ(spawn_count(), 2);
    EXPECT_EQ(spawn_record(0)["env"]["VORNELDA_OCR_PROVIDER"], "rapid");
    EXPECT_EQ(spawn_record(1)["env"]["VORNELDA_OCR_PROVIDER"], "paddle");
    EXPECT_EQ(spawn_record(1)["pid"], recorded_pid());
}

TEST_F(RestartSidecarTest, ACallerThatWaitedForAFailedRestartGetsItsFailureAtOnce) {
    // Requests queued behind a restart that fails would each start a wait of their own.
    configure_sidecars({{{"health", {{"fail_first", 3}, {"body", R"({"ocr":false,"message":"broken"})"}}}},
                        nlohmann::json::object()});
    auto first = std::async(std::launch::async, [&] { return sidecar::restart_sidecar(*app); });
    ASSERT_TRUE(wait_until([&] { return spawn_count() == 1; }));
    auto second = std::async(std::launch::async, [&] { return sidecar::restart_sidecar(*app); });

    auto first_result = first.get();
    auto second_result = second.get();
    ASSERT_FALSE(first_result.has_value());
    ASSERT_FALSE(second_result.has_value());
    EXPECT_EQ(second_result.error(), "broken");
    EXPECT_EQ(spawn_count(), 1);
    // The queued caller ended last: its end says that nothing runs any more.
    EXPECT_EQ(status_events().back()["busy"], false);

    // A restart asked for afterwards, not queued behind that one, tries again.
    EXPECT_TRUE(sidecar::restart_sidecar(*app).has_value());
    EXPECT_EQ(spawn_count(), 2);
}

TEST_F(RestartSidecarTest, TheWaitEndsAsSoonAsTheSidecarHasEndedAndSaysWhy) {
    std::vector<std::string> traceback = {"Traceback (most recent call last):"};
    for (int i = 0; i < 6; ++i) traceback.push_back("  frame " + std::to_string(i));
    traceback.push_back("ModuleNotFoundError: No module named 'rapidocr'");
    struct Case {
        nlohmann::json behaviour;
        std::string message;
    };
    const Case cases[] = {
        {{{"exit_on_start", 2}, {"stderr", traceback}},
         "Local OCR sidecar did not start: frame 2\nframe 3\nframe 4\nframe 5\n"
         "ModuleNotFoundError: No module named 'rapidocr'"},
        {{{"exit_on_start", 3}}, "Local OCR sidecar did not start: it exited with status 3"},
    };
    for (const auto& c : cases) {
        configure_sidecars({c.behaviour});
        std::atomic<int> sleeps{0};
        sidecar::set_sleeper_for_tests([&](std::chrono::milliseconds) {
            ++sleeps;
            std::this_thread::sleep_for(50ms);
        });
        app->clear_events();

        auto restarted = sidecar::restart_sidecar(*app);

        ASSERT_FALSE(restarted.has_value());
        EXPECT_EQ(restarted.error(), c.message);
        EXPECT_EQ(sidecar::current_message(), c.message);
        // Not the 60 attempts of a sidecar that might still come up.
        EXPECT_LT(sleeps.load(), 30);
        ASSERT_FALSE(status_events().empty());
        EXPECT_EQ(status_events().back()["message"], c.message);
    }
}

TEST_F(RestartSidecarTest, WithNoSidecarStartedTheWaitEndsAtOnceWithTheStartsReason) {
    fs::remove(venv_python());
    std::atomic<int> sleeps{0};
    sidecar::set_sleeper_for_tests([&](std::chrono::milliseconds) { ++sleeps; });

    auto restarted = sidecar::restart_sidecar(*app);

    ASSERT_FALSE(restarted.has_value());
    EXPECT_EQ(restarted.error(), "OCR runtime is not ready yet");
    EXPECT_EQ(sleeps.load(), 0);
    EXPECT_EQ(status_events().back()["message"], "OCR runtime is not ready yet");
}

TEST_F(RestartSidecarTest, ASidecarThatDiesIsReapedAtOnce) {
    configure_sidecars({nlohmann::json::object()});
    ASSERT_TRUE(sidecar::restart_sidecar(*app).has_value());
    const pid_t pid = recorded_pid();

    ::kill(pid, SIGKILL);

    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
    EXPECT_EQ(sidecar::recorded_sidecar_state(), sidecar::RecordedSidecar::Exited);
}

} // namespace
} // namespace vornelda::testing
