/*
 * Tests the provisioning steps that start_and_monitor runs when "paddle" is the stored provider.
 * The fixture's SetUp lays out a fully provisioned RapidOCR setup, stores "paddle", serves
 * PaddleOCR archives from the temporary folder, and shortens both the sleeps and the monitor
 * interval. The tests then check three things through the setup-progress payloads, spawn_count and
 * the engine state: that RapidOCR is verified before PaddleOCR is prepared; that a failed
 * PaddleOCR verification ends the run without starting a sidecar; and that nothing is provisioned
 * while another holder keeps the provisioning lock.
 */
#include "running_sidecar_harness.hpp"

#include "sidecar/paddle_archives.hpp"
#include "sidecar/provision/provisioning_lock.hpp"
#include "sidecar/run/start_and_monitor.hpp"
#include "sidecar/state/state.hpp"

#include <gmock/gmock.h>

#include <future>

// The provisioning part of start-and-monitor: with "paddle" stored, PaddleOCR is provisioned after
// RapidOCR and before the sidecar starts; and provisioning waits for the one provisioning lock.
namespace vornelda::testing {
namespace {

class StartWithPaddleTest : public RunningSidecarTest {
protected:
    // The base SetUp must come first because it sets the record and config paths, resets the state
    // and installs the log sink. The ASSERT aborts the test if the archive server could not start.
    void SetUp() override {
        RunningSidecarTest::SetUp();
        install_sidecar();
        install_provisioned_data();
        use_short_sleeps();
        sidecar::set_monitor_interval_for_tests(40ms);
        write_text(data_dir() / "manifests" / "ocr-provider.txt", "paddle\n");
        archives = std::make_unique<ServedPaddleArchives>(tmp.path());
        ASSERT_TRUE(archives->server.started()) << archives->server.error();
    }

    // The archive server is stopped before the base teardown; FAKE_PYTHON_STATE is cleared here
    // because one test sets it.
    void TearDown() override {
        archives.reset();
        ::unsetenv("FAKE_PYTHON_STATE");
        RunningSidecarTest::TearDown();
    }

    // Flattens each payload into "phase state message", for example "paddle ready PaddleOCR server
    // engine is ready".
    std::vector<std::string> setup_lines() const {
        std::vector<std::string> out;
        for (const auto& p : app->payloads("setup-progress")) {
            auto e = nlohmann::json::parse(p);
            out.push_back(e["phase"].get<std::string>() + " " + e["state"].get<std::string>() + " " +
                          e["message"].get<std::string>());
        }
        return out;
    }

    std::unique_ptr<ServedPaddleArchives> archives;
};

TEST_F(StartWithPaddleTest, PaddleIsProvisionedAfterRapidOcrAndTheSidecarStartsWithIt) {
    // This health answer makes the runtime label "PaddleOCR via PaddlePaddle".
    configure_sidecars({{{"health", {{"body", R"({"ocr":true,"message":"","model":"PP-OCRv5","modelType":"server","provider":"PaddleOCR","runtime":"PaddlePaddle"})"}}}}});

    sidecar::start_and_monitor(app);

    auto lines = setup_lines();
    const auto rapid_ready = std::find(lines.begin(), lines.end(), "verify ready RapidOCR engine is ready");
    const auto paddle_start = std::find(lines.begin(), lines.end(), "paddle running Preparing PaddleOCR server engine...");
    ASSERT_NE(rapid_ready, lines.end());
    ASSERT_NE(paddle_start, lines.end());
    // Comparing the iterators checks the order in which the two payloads were emitted.
    EXPECT_LT(rapid_ready, paddle_start) << "RapidOCR is provisioned and verified first";
    EXPECT_EQ(lines.back(), "paddle ready PaddleOCR server engine is ready");
    ASSERT_EQ(spawn_count(), 1);
    EXPECT_EQ(spawn_record(0)["env"]["VORNELDA_OCR_PROVIDER"], "paddle");
    EXPECT_TRUE(sidecar::OCR_READY.load());
    EXPECT_EQ(sidecar::current_runtime_label(), "PaddleOCR via PaddlePaddle");
}

TEST_F(StartWithPaddleTest, APaddleFailureEndsTheRunWithoutStartingABrokenSidecar) {
    auto state = tmp.path() / "python-state";
    // The fake interpreter reads these files to make PaddleOCR verification exit with 1 and print
    // this stderr.
    write_text(state / "paddle-verify-exit", "1");
    write_text(state / "paddle-verify-stderr", "No module named 'paddle'\n");
    ::setenv("FAKE_PYTHON_STATE", state.c_str(), 1);
    configure_sidecars({nlohmann::json::object()});

    sidecar::start_and_monitor(app);

    const std::string error = "PaddleOCR verification failed: No module named 'paddle'\n";
    // ordered_json keeps this key order, so the dump must match the emitted payload byte for byte,
    // including the detail's trailing newline.
    nlohmann::ordered_json failed = {{"phase", "paddle"},           {"message", "PaddleOCR setup failed"},
                                     {"percent", 0},                {"state", "failed"},
                                     {"bytes_downloaded", nullptr}, {"bytes_total", nullptr},
                                     {"detail", error}};
    EXPECT_EQ(app->payloads("setup-progress").back(), failed.dump());
    EXPECT_EQ(sidecar::current_message(), "PaddleOCR setup failed: " + error);
    EXPECT_THAT(logs_at(sidecar::log::Level::Error), ::testing::Contains("PaddleOCR setup failed: " + error));
    EXPECT_EQ(app->events().back().name, "local-ocr-status");
    EXPECT_FALSE(sidecar::SETUP_RUNNING.load());
    EXPECT_EQ(spawn_count(), 0);
}

TEST_F(StartWithPaddleTest, SetupWaitsWhileAnotherProvisioningRunHoldsTheLock) {
    configure_sidecars({nlohmann::json::object()});
    auto held = sidecar::hold_provisioning_lock();

    auto run = std::async(std::launch::async, [&] { sidecar::start_and_monitor(app); });
    // A timeout after 500 ms shows the run is still blocked on the lock.
    EXPECT_EQ(run.wait_for(500ms), std::future_status::timeout);
    EXPECT_TRUE(app->payloads("setup-progress").empty()) << "nothing is provisioned while the lock is held";
    EXPECT_EQ(spawn_count(), 0);

    held.unlock();
    // get waits for the run to finish and rethrows anything it threw.
    run.get();
    EXPECT_FALSE(app->payloads("setup-progress").empty());
    EXPECT_EQ(spawn_count(), 1);
}

} // namespace
} // namespace vornelda::testing
