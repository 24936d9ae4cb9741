/*
 * Tests the local OCR status record and the process-wide engine state behind it. Covered are the
 * exact JSON and the typed record built from global flags and labels, and the busy rule. Readiness
 * flags run import-check programs in the venv interpreter only when models are complete, and a
 * cache keeps those checks from rerunning until something they depend on changes. Also covered are
 * provider name normalisation, the provider file, and the lock-guarded state values with their
 * fallbacks after failure.
 */
#include "sidecar/state/environment_checks.hpp"
#include "sidecar/state/layout.hpp"
#include "sidecar/state/provider.hpp"
#include "sidecar/state/state.hpp"
#include "sidecar/state/status.hpp"

#include "support/fake_app.hpp"
#include "support/scripts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

namespace vornelda::sidecar {
namespace {

using testing::FakeApp;
using testing::TempDir;

class StatusTest : public ::testing::Test {
protected:
    // Reset on both sides because the flags, labels and remembered checks are globals that outlive
    // a test.
    void SetUp() override { reset_engine_state_for_tests(); }
    void TearDown() override { reset_engine_state_for_tests(); }

    void install_rapid_models() {
        testing::write_file_of_size(rapid_model_path(app, RAPID_DET_MODEL), RAPID_DET_MODEL_SIZE);
        testing::write_file_of_size(rapid_model_path(app, RAPID_REC_MODEL), RAPID_REC_MODEL_SIZE);
        testing::write_file_of_size(rapid_model_path(app, RAPID_CLS_MODEL), RAPID_CLS_MODEL_SIZE);
    }
    void install_paddle_model(std::string_view folder) {
        testing::write_bytes(ocr_model_dir(app, folder) / "inference.pdiparams", "p");
        testing::write_bytes(ocr_model_dir(app, folder) / "inference.yml", "y");
    }

    TempDir tmp;
    FakeApp app{tmp.path()};
};

TEST_F(StatusTest, FreshDataFolderGivesTheInitialRecordExactly) {
    // Compared as text, so the key order and every default value are fixed, including port 18930
    // and the mobile labels.
    EXPECT_EQ(local_ocr_status(app).dump(),
              R"({"ready":false,"ocr_ready":false,"url":"http://127.0.0.1:18930",)"
              R"("message":"Starting local OCR engine","model":"PP-OCRv5 mobile",)"
              R"("runtime":"RapidOCR via ONNXRuntime","ocr_provider":"rapid","ocr_model_type":"mobile",)"
              R"("rapid_ready":false,"paddle_ready":false,"venv_ready":false,"lama_ready":false,"busy":false})");
}

TEST_F(StatusTest, BusyWhileASetupRunProvisionsOrARestartRuns) {
    struct Case {
        bool setup_running, setup_complete;
        int restarts;
        bool busy;
    };
    // Busy holds when any restart is running, or when a setup run is active but not yet complete.
    const Case cases[] = {
        {false, false, 0, false}, // nothing runs: a failed setup, or before the first run
        {true, false, 0, true},   // provisioning or starting
        {true, true, 0, false},   // monitoring
        {true, true, 1, true},    // a restart under way
        {false, false, 2, true},
    };
    for (const auto& c : cases) {
        SETUP_RUNNING.store(c.setup_running);
        SETUP_COMPLETE.store(c.setup_complete);
        RESTARTS_RUNNING.store(c.restarts);
        // Trace of the last case: no run is active, but two restarts are running, so busy is true.
        EXPECT_EQ(local_ocr_status(app)["busy"], c.busy)
            << c.setup_running << c.setup_complete << c.restarts;
    }
    RESTARTS_RUNNING.store(0);
}

TEST_F(StatusTest, RecordFollowsTheState) {
    SERVICE_PORT.store(40123);
    SERVICE_READY.store(true);
    VENV_READY.store(true);
    LAMA_READY.store(true);
    set_message("Local OCR engine is ready");
    set_engine_labels("PP-OCRv5 server", "PaddleOCR via PaddlePaddle");
    auto status = local_ocr_status_for(app);
    // ready follows SERVICE_READY while ocr_ready has its own flag, so only ready turns true here.
    EXPECT_TRUE(status.ready);
    EXPECT_FALSE(status.ocr_ready);
    // The URL takes its port from SERVICE_PORT.
    EXPECT_EQ(status.url, "http://127.0.0.1:40123");
    EXPECT_EQ(status.message, "Local OCR engine is ready");
    EXPECT_EQ(status.model, "PP-OCRv5 server");
    EXPECT_EQ(status.runtime, "PaddleOCR via PaddlePaddle");
    EXPECT_TRUE(status.venv_ready);
    EXPECT_TRUE(status.lama_ready);
}

TEST_F(StatusTest, StoredPaddleShowsServerTypeButKeepsTheLabels) {
    // A stored PaddleOCR choice changes the provider and model type fields. The model and runtime
    // labels still come from the engine labels.
    testing::write_bytes(ocr_provider_path(app), "  PaddleOCR\n");
    auto status = local_ocr_status_for(app);
    EXPECT_EQ(status.ocr_provider, "paddle");
    EXPECT_EQ(status.ocr_model_type, "server");
    EXPECT_EQ(status.model, "PP-OCRv5 mobile");
    EXPECT_EQ(status.runtime, "RapidOCR via ONNXRuntime");
}

TEST_F(StatusTest, ReadinessRunsTheExactImportChecksOnlyWhenModelsAreComplete) {
    const auto python = venv_python_path(app);
    const auto log = tmp.path() / "calls.log";
    // Records each call, then answers only the exact import programs.
    testing::write_script(python, "echo \"$2\" >> '" + log.string() + "'\n" +
                                      "[ \"$2\" = '" + std::string(RAPID_IMPORT_CHECK_PROGRAM) + "' ] && exit 0\n" +
                                      "[ \"$2\" = '" + std::string(PADDLE_IMPORT_CHECK_PROGRAM) + "' ] && exit 0\n" +
                                      "exit 97\n");

    // The script logs its second argument, the program text, and passes only the two exact import
    // programs; anything else exits 97. With no model files present, the log must not exist.
    auto status = local_ocr_status_for(app);
    EXPECT_FALSE(status.rapid_ready);
    EXPECT_FALSE(status.paddle_ready);
    EXPECT_FALSE(std::filesystem::exists(log)) << "no interpreter may run while models are incomplete";

    install_rapid_models();
    install_paddle_model(PADDLE_DET_MODEL_DIR_NAME); // only detection: no PaddleOCR check
    status = local_ocr_status_for(app);
    EXPECT_TRUE(status.rapid_ready);
    EXPECT_FALSE(status.paddle_ready);
    // Only the RapidOCR program ran, and only once; a detection folder alone doesn't start the
    // PaddleOCR check.
    EXPECT_EQ(testing::read_bytes(log), std::string(RAPID_IMPORT_CHECK_PROGRAM) + "\n");

    install_paddle_model(PADDLE_REC_MODEL_DIR_NAME);
    // With both PaddleOCR folders present, its check runs and passes.
    EXPECT_TRUE(local_ocr_status_for(app).paddle_ready);
}

TEST_F(StatusTest, ModelsPresentButNoPythonStillAnswers) {
    install_rapid_models();
    // Complete models without an interpreter give not ready rather than an error.
    EXPECT_FALSE(local_ocr_status_for(app).rapid_ready);
}

TEST_F(StatusTest, FailedImportCheckMakesProviderNotReady) {
    install_rapid_models();
    // The import check exits 1, so the provider is not ready even with complete models.
    testing::write_check_python(venv_python_path(app), {{std::string(RAPID_IMPORT_CHECK_PROGRAM), 1}});
    EXPECT_FALSE(local_ocr_status_for(app).rapid_ready);
}

TEST_F(StatusTest, EventCarriesAFreshRecord) {
    emit_local_ocr_status(app);
    set_message("Restarting local OCR engine");
    emit_local_ocr_status(app);
    auto payloads = app.payloads("local-ocr-status");
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(payloads[0])["message"], "Starting local OCR engine");
    EXPECT_EQ(nlohmann::json::parse(payloads[1])["message"], "Restarting local OCR engine");
    // Each emit builds a new record, so the second carries the changed message. The payload starts
    // with the record's first keys in order.
    EXPECT_EQ(payloads[1].find("{\"ready\":false,\"ocr_ready\":false,\"url\""), 0u);
}

// The import checks cost an interpreter start each; the status is asked for every few seconds.
class RememberedChecksTest : public StatusTest {
protected:
    void SetUp() override {
        StatusTest::SetUp();
        install_rapid_models();
        write_counting_python();
    }
    // Counts its runs; passes the RapidOCR check only once rapidocr is in its site-packages.
    void write_counting_python() {
        testing::write_script(python, "echo run >> '" + runs.string() + "'\n" + "[ -e '" +
                                          (site_packages() / "rapidocr").string() + "' ] && exit 0\nexit 1\n");
    }
    // Where the counting interpreter looks for rapidocr; creating or removing it changes the
    // check's answer.
    std::filesystem::path site_packages() const { return venv_dir(app) / "lib" / "python3.12" / "site-packages"; }
    std::size_t run_count() const {
        // One line per run; a missing log file means no runs yet.
        if (!std::filesystem::exists(runs)) return 0;
        const auto text = testing::read_bytes(runs);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    std::filesystem::path python = venv_python_path(app);
    std::filesystem::path runs = tmp.path() / "runs.log";
};

TEST_F(RememberedChecksTest, UnchangedEnvironmentRunsTheCheckOnce) {
    // The check fails because rapidocr is absent, and that failure is remembered too: four status
    // calls, one run.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(local_ocr_status_for(app).rapid_ready);
    EXPECT_EQ(run_count(), 1u);
}

TEST_F(RememberedChecksTest, EachChangeTheOutcomeDependsOnRunsTheCheckAgain) {
    // Each entry changes one thing the remembered outcome depends on. Merely constructing a
    // ProvisioningStep counts as one.
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"environment complete marker", [&] { testing::write_bytes(venv_dir(app) / ".ocr-deps-complete", ""); }},
        {"setup marker", [&] { testing::write_bytes(venv_dir(app) / ".setup-complete", ""); }},
        {"dependency manifest", [&] { testing::write_bytes(manifests_dir(app) / "ocr-deps.json", "{}"); }},
        {"dependency manifest rewritten", [&] { testing::write_bytes(manifests_dir(app) / "ocr-deps.json", "{\"a\":1}"); }},
        {"PaddleOCR marker", [&] { testing::write_bytes(paddle_marker_path(app), "{}"); }},
        {"environment configuration", [&] { testing::write_bytes(venv_dir(app) / "pyvenv.cfg", "home = x\n"); }},
        {"interpreter replaced", [&] { write_counting_python(); }},
        {"a provisioning step ran", [&] { const ProvisioningStep step; }},
        {"everything forgotten", [&] { forget_environment_checks(); }},
    };
    local_ocr_status_for(app);
    std::size_t expected = 1;
    // Trace: after the first call the count is 1. Each change followed by two status calls must
    // add exactly one run, so the second call after a change reuses the fresh result.
    for (const auto& [name, change] : changes) {
        change();
        local_ocr_status_for(app);
        local_ocr_status_for(app);
        EXPECT_EQ(run_count(), ++expected) << name;
    }
}

TEST_F(RememberedChecksTest, FailedCheckTurnsReadyWhenPackagesLand) {
    EXPECT_FALSE(local_ocr_status_for(app).rapid_ready);
    std::filesystem::create_directories(site_packages() / "rapidocr");
    // Creating rapidocr in site-packages triggers a second run, which passes. The next call reuses
    // that result, so the count stays at 2.
    EXPECT_TRUE(local_ocr_status_for(app).rapid_ready);
    EXPECT_TRUE(local_ocr_status_for(app).rapid_ready);
    EXPECT_EQ(run_count(), 2u);
    std::filesystem::remove_all(site_packages());
    // Removing site-packages is noticed too, and the answer goes back to not ready.
    EXPECT_FALSE(local_ocr_status_for(app).rapid_ready);
}

TEST_F(RememberedChecksTest, EachProgramIsRememberedOnItsOwn) {
    install_paddle_model(PADDLE_DET_MODEL_DIR_NAME);
    install_paddle_model(PADDLE_REC_MODEL_DIR_NAME);
    // Two status calls yield one run per program; the second call reruns neither.
    local_ocr_status_for(app);
    local_ocr_status_for(app);
    EXPECT_EQ(run_count(), 2u);  // the RapidOCR and the PaddleOCR check, once each
}

TEST(ProviderNames, NormaliseAcceptedNamesAndRejectOthers) {
    struct Case {
        std::string input;
        std::string expected; // provider, or the error text
        bool ok;
    };
    // Names are trimmed, including Unicode white space, and lower-cased before matching. rapid,
    // RapidOCR, onnx, onnxruntime and Compact give rapid; paddle, PaddleOCR and Server give
    // paddle. Errors repeat the trimmed, lower-cased input.
    const Case cases[] = {
        {"rapid", "rapid", true},
        {"RapidOCR", "rapid", true},
        {" onnx ", "rapid", true},
        {"onnxruntime", "rapid", true},
        {"Compact", "rapid", true},
        {"paddle", "paddle", true},
        {"  PaddleOCR\n", "paddle", true},
        {"Server", "paddle", true},
        {"xyz", "Unsupported OCR provider: xyz", false},
        {"  XYZ  ", "Unsupported OCR provider: xyz", false},
        {"", "Unsupported OCR provider: ", false},
        {"\u00A0Paddle\u3000", "paddle", true}, // Unicode white space is trimmed too
        {"\u00C4BC", "Unsupported OCR provider: \u00E4bc", false},
        {"\u212A", "Unsupported OCR provider: k", false}, // KELVIN SIGN lower-cases to ASCII k
        {"ONNXRUNT\u0130ME", "Unsupported OCR provider: onnxrunti\u0307me", false},
    };
    for (const auto& c : cases) {
        auto result = normalize_ocr_provider(c.input);
        if (c.ok) {
            ASSERT_TRUE(result.has_value()) << c.input;
            EXPECT_EQ(*result, c.expected) << c.input;
        } else {
            ASSERT_FALSE(result.has_value()) << c.input;
            EXPECT_EQ(result.error(), c.expected) << c.input;
        }
    }
}

TEST(ProviderFile, StoredTextIsReadNormalisedAndFallsBackToRapid) {
    struct Case {
        std::optional<std::string> content; // nullopt: no file
        std::string expected;
    };
    // Missing, unknown, empty or non-UTF-8 content falls back to rapid.
    const Case cases[] = {
        {std::nullopt, "rapid"}, {"paddle\n", "paddle"}, {"  PaddleOCR\n", "paddle"}, {"Server", "paddle"},
        {"Compact", "rapid"},    {"xyz\n", "rapid"},     {"pad\xff\n", "rapid"},      {"", "rapid"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        FakeApp app(tmp.path());
        if (c.content) testing::write_bytes(ocr_provider_path(app), *c.content);
        EXPECT_EQ(current_ocr_provider(app), c.expected) << (c.content ? *c.content : "<none>");
        if (c.content) {
            EXPECT_EQ(testing::read_bytes(ocr_provider_path(app)), *c.content) << "a read never repairs";
        }
    }
}

TEST(ProviderFile, WriteCreatesManifestsFolderAndExactContent) {
    TempDir tmp;
    FakeApp app(tmp.path());
    ASSERT_FALSE(std::filesystem::exists(tmp.path() / "data" / "manifests"));
    // The write creates the missing manifests folder and stores the provider plus a newline, so
    // "paddle\n" is 7 bytes. A second write replaces the content rather than appending.
    ASSERT_TRUE(write_ocr_provider(app, "paddle").has_value());
    const auto path = tmp.path() / "data" / "manifests" / "ocr-provider.txt";
    EXPECT_EQ(ocr_provider_path(app), path);
    EXPECT_EQ(testing::read_bytes(path), "paddle\n");
    EXPECT_EQ(std::filesystem::file_size(path), 7u);
    ASSERT_TRUE(write_ocr_provider(app, "rapid").has_value());
    EXPECT_EQ(testing::read_bytes(path), "rapid\n");
}

TEST(ProviderFile, WriteFailuresCarryTheirTexts) {
    TempDir tmp;
    FakeApp app(tmp.path());
    // A file where the manifests folder should be.
    testing::write_bytes(tmp.path() / "data" / "manifests", "not a folder");
    // A file at the manifests path makes folder creation fail, and the error starts with a fixed
    // prefix.
    auto result = write_ocr_provider(app, "paddle");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("Failed to create OCR provider manifest directory: ")) << result.error();

    TempDir tmp2;
    FakeApp app2(tmp2.path());
    std::filesystem::create_directories(ocr_provider_path(app2)); // a folder in the file's place
    result = write_ocr_provider(app2, "paddle");
    ASSERT_FALSE(result.has_value());
    // A folder at the file's path makes the write fail, and the error ends with the system's text
    // for that case.
    EXPECT_EQ(result.error(), "Failed to write OCR provider manifest: Is a directory");
}

TEST(EngineState, FailedLocksGiveFallbacksAndDropWrites) {
    reset_engine_state_for_tests();
    set_message("before");
    // Once a lock is marked failed, writes are dropped and reads return a fixed fallback.
    SERVICE_MESSAGE.mark_failed_for_tests();
    set_message("after");
    EXPECT_EQ(current_message(), "Local OCR status unavailable");

    MODEL_LABEL.mark_failed_for_tests();
    // The two labels are guarded separately: with only the model label failed, the runtime label
    // is still written.
    set_engine_labels("PP-OCRv5 server", "PaddleOCR via PaddlePaddle");
    EXPECT_EQ(current_model_label(), "PP-OCRv5 mobile");
    EXPECT_EQ(current_runtime_label(), "PaddleOCR via PaddlePaddle") << "the other label is still written";

    RUNTIME_LABEL.mark_failed_for_tests();
    EXPECT_EQ(current_runtime_label(), "Local OCR");
    // Reset clears the failed marks and restores the default message.
    reset_engine_state_for_tests();
    EXPECT_EQ(current_message(), "Starting local OCR engine");
}

TEST(EngineState, ExceptionUnderTheLockMarksItFailed) {
    reset_engine_state_for_tests();
    // An exception thrown inside with() propagates to the caller and leaves the value marked
    // failed, so later reads give the fallback.
    EXPECT_THROW(SERVICE_MESSAGE.with([](std::string&) -> int { throw std::runtime_error("holder died"); }),
                 std::runtime_error);
    EXPECT_TRUE(SERVICE_MESSAGE.failed());
    EXPECT_EQ(current_message(), "Local OCR status unavailable");
    reset_engine_state_for_tests();
}

TEST(EngineState, ChildSlotHoldsAndKillsAProcess) {
    reset_engine_state_for_tests();
    auto child = spawn_child({.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child.has_value()) << child.error();
    const pid_t pid = child->process.pid();
    // with() returns a value that tests true when the lock could be taken; for a callback with a
    // result, it carries that result.
    ASSERT_TRUE(SIDECAR_CHILD.with([&](std::optional<ChildProcess>& slot) { slot = std::move(child->process); }));
    EXPECT_TRUE(*SIDECAR_CHILD.with([](std::optional<ChildProcess>& slot) { return slot.has_value(); }));
    SIDECAR_CHILD.with([](std::optional<ChildProcess>& slot) {
        slot->kill_and_reap();
        slot.reset();
    });
    // The background reaper collects it: the pid disappears.
    bool gone = false;
    // kill with signal 0 only tests whether the pid still exists. It is polled every 20ms for up
    // to 100 tries, about 2 seconds.
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
    SIDECAR_CHILD.mark_failed_for_tests();
    // A failed slot runs no callback, and with() tests false.
    EXPECT_FALSE(SIDECAR_CHILD.with([](std::optional<ChildProcess>&) {}));
    reset_engine_state_for_tests();
}

} // namespace
} // namespace vornelda::sidecar
