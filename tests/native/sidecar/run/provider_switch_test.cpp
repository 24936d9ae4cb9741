/*
 * Tests sidecar::set_ocr_provider against the fake sidecar, the fake interpreter and served
 * PaddleOCR archives. A switch provisions the chosen provider, stores it in
 * manifests/ocr-provider.txt and restarts the sidecar with it. Each test sets the fake sidecar's
 * behaviour, calls the switch, then checks the provider file, the labels, the spawn records, the
 * setup-progress and local-ocr-status events and the interpreter's call log. A failure before the
 * store must change nothing, a failed restart still leaves the provider switched, and a switch
 * blocks while another holder has the provisioning lock.
 */
#include "running_sidecar_harness.hpp"

#include "sidecar/paddle_archives.hpp"
#include "sidecar/provision/paddle.hpp"
#include "sidecar/provision/provisioning_lock.hpp"
#include "sidecar/run/provider_switch.hpp"
#include "sidecar/state/state.hpp"

#include <gmock/gmock.h>

#include <future>

namespace vornelda::testing {
namespace {

// Fixture for provider switches: a sidecar and provisioned data installed, short sleeps, and an
// archive server over the temporary folder that serves the PaddleOCR install.
class ProviderSwitchTest : public RunningSidecarTest {
protected:
    void SetUp() override {
        RunningSidecarTest::SetUp();
        install_sidecar();
        install_provisioned_data();
        use_short_sleeps();
        archives = std::make_unique<ServedPaddleArchives>(tmp.path());
        // Every test depends on the archive server, so a server that did not start stops the test
        // here and shows the server's error.
        ASSERT_TRUE(archives->server.started()) << archives->server.error();
    }

    void TearDown() override {
        // The archive server is destroyed before the base fixture's own teardown runs.
        archives.reset();
        RunningSidecarTest::TearDown();
    }

    fs::path provider_file() const { return data_dir() / "manifests" / "ocr-provider.txt"; }

    // Each setup-progress payload is a JSON text; parsing them lets the tests read the phase,
    // state and message fields.
    std::vector<nlohmann::json> setup_events() const {
        std::vector<nlohmann::json> out;
        for (const auto& p : app->payloads("setup-progress")) out.push_back(nlohmann::json::parse(p));
        return out;
    }

    // Calls of the fake interpreter whose arguments contain `text`.
    std::size_t python_calls_with(std::string_view text) const {
        std::size_t count = 0;
        // The fake interpreter logs one JSON line per call, so counting matching lines counts
        // calls; a line that contains `text` twice still counts once.
        std::istringstream lines(read_text(tmp.path() / "python-calls.jsonl"));
        for (std::string line; std::getline(lines, line);)
            if (line.find(text) != std::string::npos) ++count;
        return count;
    }

    // A fake sidecar behaviour whose health answer reports a ready PaddleOCR engine with a server
    // model.
    static nlohmann::json healthy_paddle() {
        return {{"health",
                 {{"body", R"({"ocr":true,"message":"","model":"PP-OCRv5","modelType":"server","provider":"PaddleOCR","runtime":"PaddlePaddle"})"}}}};
    }

    std::unique_ptr<ServedPaddleArchives> archives;
};

TEST_F(ProviderSwitchTest, SwitchingToPaddleOnABareFolderProvisionsStoresAndRestartsWithIt) {
    configure_sidecars({healthy_paddle()});

    // The name is passed with spaces and mixed case; the stored "paddle" below shows it is trimmed
    // and lowercased before use.
    auto result = sidecar::set_ocr_provider(*app, " PaddleOCR ");

    ASSERT_TRUE(result.has_value()) << result.error();
    // The PaddleOCR install's records, from its first to its last, and no record of the switch's own.
    auto setup = setup_events();
    // A full PaddleOCR install reports many steps; ten is a lower bound, not an exact count.
    ASSERT_GE(setup.size(), 10u);
    EXPECT_EQ(setup.front()["message"], "Preparing PaddleOCR server engine...");
    EXPECT_EQ(setup.back()["message"], "PaddleOCR server engine is ready");
    for (const auto& e : setup) {
        EXPECT_TRUE(e["phase"] == "paddle" || e["phase"] == "models") << e;
        EXPECT_NE(e["state"], "failed") << e;
    }
    EXPECT_EQ(read_text(provider_file()), "paddle\n");
    EXPECT_EQ(sidecar::current_model_label(), "PP-OCRv5 server");
    EXPECT_EQ(sidecar::current_runtime_label(), "PaddleOCR via PaddlePaddle");

    // Exactly one sidecar is started, and its pid is the one the application recorded, so the
    // restart kept the sidecar it spawned.
    ASSERT_EQ(spawn_count(), 1);
    auto spawned = spawn_record(0);
    EXPECT_EQ(spawned["env"]["VORNELDA_OCR_PROVIDER"], "paddle");
    EXPECT_EQ(spawned["env"]["VORNELDA_OCR_MODEL_TYPE"], "server");
    EXPECT_EQ(spawned["pid"], recorded_pid());

    // The restart's status at the end of its wait, the one as the restart ended, then the switch's
    // own.
    auto statuses = status_events();
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(app->events().back().name, "local-ocr-status");
    EXPECT_EQ(statuses.back()["ocr_provider"], "paddle");
    EXPECT_EQ(statuses.back()["ocr_model_type"], "server");
    EXPECT_EQ(statuses.back()["paddle_ready"], true);
    // RapidOCR is neither provisioned nor verified by a switch to PaddleOCR.
    EXPECT_EQ(python_calls_with("from rapidocr import"), 0u);
    EXPECT_EQ(python_calls_with("from paddleocr import PaddleOCR"), 1u);
    for (const auto& e : setup) EXPECT_NE(e["phase"], "verify");
}

TEST_F(ProviderSwitchTest, SwitchingToTheCurrentProviderRunsTheWholeSequence) {
    configure_sidecars({nlohmann::json::object()});
    // The current provider is already rapid before the switch asks for rapid again.
    write_text(provider_file(), "rapid\n");
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // The file is backdated by an hour so that rewriting it, even with the same content, shows up
    // as a changed modification time.
    fs::last_write_time(provider_file(), old_time);

    auto result = sidecar::set_ocr_provider(*app, "rapid");

    ASSERT_TRUE(result.has_value()) << result.error();
    auto setup = setup_events();
    ASSERT_EQ(setup.size(), 1u) << "only the models step reports; the switch adds no record";
    EXPECT_EQ(setup[0]["message"], "PP-OCRv5 ONNX models are ready");
    EXPECT_EQ(python_calls_with("from rapidocr import"), 1u) << "the engine is verified again";
    EXPECT_EQ(read_text(provider_file()), "rapid\n");
    EXPECT_NE(fs::last_write_time(provider_file()), old_time) << "the provider file is written again";
    EXPECT_EQ(spawn_count(), 1);
    EXPECT_EQ(spawn_record(0)["env"]["VORNELDA_OCR_PROVIDER"], "rapid");
    EXPECT_EQ(status_events().size(), 3u);
    EXPECT_EQ(app->events().back().name, "local-ocr-status");
}

TEST_F(ProviderSwitchTest, AFailedRestartLeavesTheProviderSwitchedAndSendsNoStatusOfItsOwn) {
    // The fake sidecar never listens, so the restart's health wait can only give up; with no
    // sleeps it gives up at once.
    configure_sidecars({{{"listen", false}}});
    use_no_sleeps();

    auto result = sidecar::set_ocr_provider(*app, "paddle");

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Local OCR sidecar did not start");
    EXPECT_EQ(read_text(provider_file()), "paddle\n");
    EXPECT_EQ(sidecar::current_model_label(), "PP-OCRv5 server");
    EXPECT_EQ(sidecar::current_runtime_label(), "PaddleOCR via PaddlePaddle");
    // The store happened but the restart failed, so the service is not marked ready.
    EXPECT_FALSE(sidecar::SERVICE_READY.load());
    // Started, but never answering (it counts itself once it runs, which may be after the wait).
    EXPECT_TRUE(wait_until([&] { return spawn_count() == 1; }));
    EXPECT_EQ(spawn_record(0)["env"]["VORNELDA_OCR_PROVIDER"], "paddle");
    EXPECT_EQ(status_events().size(), 2u) << "only the restart's own: at the end of its wait and as it ended";
    EXPECT_EQ(status_events().back()["busy"], false);
}

TEST_F(ProviderSwitchTest, AFailureBeforeTheStoreChangesNeitherFileLabelsNorSidecar) {
    write_text(provider_file(), "rapid\n");
    struct Case {
        const char* name;
        std::string provider;
        std::string error;
        bool events;
    };
    // An unknown name fails before any provisioning step and reports its lowercased form; a failed
    // verification reports the fake interpreter's stderr and follows some setup records.
    const Case cases[] = {
        {"unsupported name", "Tesseract", "Unsupported OCR provider: tesseract", false},
        {"verification fails", "paddle", "PaddleOCR verification failed: paddle refused the model\n", true},
    };
    auto state = tmp.path() / "python-state";
    // The fake interpreter reads this state folder: the PaddleOCR verification exits with status 1
    // and writes this text to stderr.
    write_text(state / "paddle-verify-exit", "1");
    write_text(state / "paddle-verify-stderr", "paddle refused the model\n");
    ::setenv("FAKE_PYTHON_STATE", state.c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing events keeps each case's checks from seeing records left by the case before it.
        app->clear_events();

        auto result = sidecar::set_ocr_provider(*app, c.provider);

        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(read_text(provider_file()), "rapid\n");
        EXPECT_EQ(sidecar::current_model_label(), "PP-OCRv5 mobile");
        EXPECT_EQ(spawn_count(), 0);
        EXPECT_TRUE(status_events().empty());
        // The message is still the one set before any switch ran, so neither failure path changed
        // it.
        EXPECT_EQ(sidecar::current_message(), "Starting local OCR engine") << "the switch sets no message";
        auto setup = setup_events();
        // Only the verification case gets far enough to report setup progress.
        EXPECT_EQ(!setup.empty(), c.events);
        for (const auto& e : setup) EXPECT_NE(e["state"], "failed") << "the switch sends no failure record";
    }
    ::unsetenv("FAKE_PYTHON_STATE");
}

TEST_F(ProviderSwitchTest, ASwitchWaitsWhileAnotherProvisioningRunHoldsTheLock) {
    configure_sidecars({nlohmann::json::object()});
    // Holding the provisioning lock in the test thread makes any provisioning run wait for it.
    auto held = sidecar::hold_provisioning_lock();

    auto result = std::async(std::launch::async, [&] { return sidecar::set_ocr_provider(*app, "rapid"); });
    EXPECT_EQ(result.wait_for(500ms), std::future_status::timeout);
    EXPECT_TRUE(app->events().empty());

    // Releasing the lock lets the waiting switch go through its whole sequence.
    held.unlock();
    auto switched = result.get();
    ASSERT_TRUE(switched.has_value()) << switched.error();
    EXPECT_EQ(spawn_count(), 1);
}

} // namespace
} // namespace vornelda::testing
