/*
 * Exercises install_lama, which provisions the LaMa precise erasure engine inside an OCR
 * environment that must already be ready. It installs PyTorch with pip when it is absent,
 * downloads the model checked against its digest and size, writes a manifest, sets LAMA_READY and
 * reports each step as a setup-progress record. The fixture points VORNELDA_LAMA_URL at a local
 * file server and scripts the interpreter through FakePythonState. Each test then reads back the
 * pip calls, progress lines, server requests and files. Cases cover the already-complete
 * shortcuts, a damaged model, refusal of an unready environment, each failure's record and text,
 * and concurrent or lock-blocked calls.
 */
#include "sidecar/provision/lama.hpp"

#include "optional_engine_fixture.hpp"
#include "sidecar/net/download.hpp"
#include "sidecar/provision/provisioning_lock.hpp"
#include "sidecar/state/layout.hpp"
#include "sidecar/state/state.hpp"
#include "support/file_server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace vornelda::sidecar {
namespace {

using namespace vornelda::testing;
using namespace std::chrono_literals;

// Progress lines read "phase percent state message". These constants are the non-download records
// the tests expect, in order.
const std::string STARTING = "lama 5 running Installing precise erasure engine...";
const std::string TORCH = "lama 15 running Installing PyTorch (this may take a few minutes)...";
// PIP_START and PIP_DONE bracket a pip run at 15 and 45 percent. Each stderr line of pip lands
// between them at 16, 17 and so on, as the pip test shows.
const std::string PIP_START = "lama 15 running Installing PyTorch...";
const std::string PIP_DONE = "lama 45 running Installing PyTorch...";
const std::string READY = "lama 100 ready Precise erasure engine is ready";
// The exact error returned when the OCR environment fails its readiness checks. It is produced
// before any event, pip call or request.
const std::string NOT_SET_UP = "OCR engine is not set up yet. Please wait for initial setup to complete.";
// The decimal text of LAMA_MODEL_SIZE, used in the "[done/total]" suffix of download records.
const std::string FULL_SIZE = std::to_string(LAMA_MODEL_SIZE);

// A file of exactly `size` bytes (sparse, so the model's size costs no disk).
void write_file_of_size(const fs::path& path, std::uintmax_t size) {
    write_bytes(path, "");
    // Resizing the empty file pads it with zero bytes up to size. The tests then take the digest
    // of that zero-filled file as the expected SHA-256.
    fs::resize_file(path, size);
}

class LamaTest : public OptionalEngineTest {
public:
    LamaTest() {
        state.set("pip-stderr", "Collecting torch\nInstalling collected packages: torch\n");
        // Every model download in these tests goes to the local file server, so server.requests()
        // counts real fetches.
        env.set("VORNELDA_LAMA_URL", server.url("/big-lama.pt"));
    }

    // The "fake-torch" file in the venv stands for installed PyTorch. The pip test removes it so
    // that pip must run.
    void install_torch() { write_bytes(venv() / "fake-torch", ""); }

    // The model as served: full size (sparse, so it costs no disk) with its real digest.
    void serve_full_model() {
        write_file_of_size(server.root() / "big-lama.pt", LAMA_MODEL_SIZE);
        // The digest is taken from the served file itself, so a complete download of it verifies.
        env.set("VORNELDA_LAMA_SHA256", *sha256_file_hex(server.root() / "big-lama.pt"));
    }
    // A small model file with its digest and size, for the failure paths.
    void serve_small_model(const std::string& bytes) {
        server.write_file("/big-lama.pt", bytes);
        // The size override makes the download accept the small file. The later verification still
        // fails on it, as the wrong-size failure case shows with the model left in place.
        env.set("VORNELDA_LAMA_SIZE", std::to_string(bytes.size()));
        env.set("VORNELDA_LAMA_SHA256", *sha256_file_hex(server.root() / "big-lama.pt"));
    }

    std::vector<nlohmann::json> pip_calls() const { return state.calls_with("-m", "pip"); }
    std::vector<std::string> event_names() const {
        std::vector<std::string> out;
        for (const auto& e : app.events()) out.push_back(e.name);
        return out;
    }
    // Drops the download records so the fixed sequence can be compared exactly. The download
    // records themselves are checked by position.
    std::vector<std::string> progress_without_downloads() const {
        std::vector<std::string> out;
        for (const auto& line : progress_lines(app))
            if (line.find(" downloading ") == std::string::npos) out.push_back(line);
        return out;
    }
    // Written only after a successful install. Every refusal and failure test asserts it is
    // absent.
    fs::path manifest() const { return app_data_dir(app) / "manifests" / "lama.json"; }
};

TEST_F(LamaTest, AnInstallFoundCompleteOnlySetsTheFlag) {
    struct Case {
        const char* name;
        bool flag;
        bool files;
    };
    // With the flag already set nothing is even looked at: the files are absent then.
    for (const auto& c : {Case{"flag already set", true, false}, Case{"model and PyTorch present", false, true}}) {
        SCOPED_TRACE(c.name);
        // Resets per case so the flag and files of the previous case do not carry over.
        reset_engine_state_for_tests();
        fs::remove_all(app_data_dir(app));
        if (c.files) {
            install_ready_venv();
            install_torch();
            write_file_of_size(lama_model_path(app), LAMA_MODEL_SIZE);
            env.set("VORNELDA_LAMA_SHA256", *sha256_file_hex(lama_model_path(app)));
        }
        // The flag is true in the first case and false in the second. Only the second must
        // discover the files to end up ready.
        LAMA_READY.store(c.flag);

        auto result = install_lama(app);

        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_TRUE(LAMA_READY.load());
        // No event, no manifest and no request means a complete install only sets the flag.
        EXPECT_TRUE(app.events().empty());
        EXPECT_FALSE(fs::exists(manifest()));
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST_F(LamaTest, AModelOfTheRightSizeButNotItsDigestIsNotInstalledAndIsRepaired) {
    ASSERT_TRUE(server.started()) << server.error();
    install_ready_venv();
    install_torch();
    serve_full_model();
    // Damaged in one byte, its size untouched.
    write_file_of_size(lama_model_path(app), LAMA_MODEL_SIZE);
    {
        // Opening with both in and out modifies the file in place without truncating it, so its
        // size stays LAMA_MODEL_SIZE.
        std::fstream model(lama_model_path(app), std::ios::in | std::ios::out | std::ios::binary);
        model.seekp(1000);
        model.put('x');
    }

    auto result = install_lama(app);

    ASSERT_TRUE(result.has_value()) << result.error();
    // One request proves the size match alone was not taken as installed.
    EXPECT_EQ(server.requests().size(), 1u) << "the model is fetched again";
    EXPECT_EQ(*sha256_file_hex(lama_model_path(app)), *sha256_file_hex(server.root() / "big-lama.pt"));
    EXPECT_TRUE(LAMA_READY.load());
    const auto lines = progress_lines(app);
    ASSERT_FALSE(lines.empty()) << "taken for installed";
    EXPECT_EQ(lines.back(), READY);
}

TEST_F(LamaTest, AnEnvironmentThatIsNotReadyIsRefusedWithoutAnEvent) {
    install_fake_python(python); // an interpreter, but no packages, markers or manifest

    auto result = install_lama(app);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), NOT_SET_UP);
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(pip_calls().empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(LAMA_READY.load());
}

TEST_F(LamaTest, WithPyTorchPresentOnlyTheModelIsDownloadedAndVerified) {
    ASSERT_TRUE(server.started()) << server.error();
    install_ready_venv();
    install_torch();
    serve_full_model();

    auto result = install_lama(app);

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(pip_calls().empty());
    // Only STARTING, TORCH and READY remain, with no pip records, so PyTorch was not reinstalled.
    EXPECT_EQ(progress_without_downloads(), (std::vector<std::string>{STARTING, TORCH, READY}));
    auto lines = progress_lines(app);
    // At least the three fixed records plus the first and last download records.
    ASSERT_GE(lines.size(), 5u);
    // lines[2] follows STARTING and TORCH. The first download record sits at 46 percent with 0
    // bytes, and the last at 90 with all bytes, so the download spans 46 to 90 percent.
    EXPECT_EQ(lines[2], "lama 46 downloading Downloading LaMa model (196 MB)... [0/" + FULL_SIZE + "]");
    EXPECT_EQ(lines[lines.size() - 2],
              "lama 90 downloading Downloading LaMa model (196 MB)... [" + FULL_SIZE + "/" + FULL_SIZE + "]");
    EXPECT_EQ(fs::file_size(lama_model_path(app)), LAMA_MODEL_SIZE);
    // The manifest is compact JSON with "model" before "bytes", ending in a newline. The byte
    // count 205669692 is LAMA_MODEL_SIZE.
    EXPECT_EQ(read_bytes(manifest()), nlohmann::ordered_json({{"model", lama_model_path(app).string()},
                                                              {"bytes", 205669692}})
                                              .dump() +
                                          "\n");
    EXPECT_TRUE(LAMA_READY.load());
    // The fresh status follows the last record and reports LaMa ready.
    ASSERT_EQ(event_names().back(), "local-ocr-status");
    // The last status payload must report lama_ready true.
    EXPECT_EQ(nlohmann::json::parse(app.payloads("local-ocr-status").back())["lama_ready"], true);
}

TEST_F(LamaTest, PyTorchIsInstalledWithTheRequirementsFileWhenShippedElseThePinnedPackage) {
    const auto requirements = sidecar_dir / "requirements-lama.txt";
    struct Case {
        const char* name;
        bool requirements_file;
        std::vector<std::string> args;
    };
    // pip installs from "-r requirements-lama.txt" when that file is shipped, otherwise the pinned
    // "torch>=2.0.0".
    const std::vector<Case> cases = {
        {"pinned", false,
         {"-m", "pip", "install", "--disable-pip-version-check", "--progress-bar", "off", "torch>=2.0.0"}},
        {"requirements file", true,
         {"-m", "pip", "install", "--disable-pip-version-check", "--progress-bar", "off", "-r",
          requirements.string()}},
    };
    install_ready_venv();
    // The model is complete already: the download makes no request and reports it done at once.
    write_file_of_size(lama_model_path(app), LAMA_MODEL_SIZE);
    env.set("VORNELDA_LAMA_SHA256", *sha256_file_hex(lama_model_path(app)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_engine_state_for_tests();
        // Removing the torch marker forces a pip run in every case.
        fs::remove(venv_dir(app) / "fake-torch");
        fs::remove(requirements);
        if (c.requirements_file) write_bytes(requirements, "torch==2.9.1\n");
        // Cleared calls and events make pip_calls and progress_lines see only this case.
        state.clear("calls.jsonl");
        app.clear_events();

        auto result = install_lama(app);

        ASSERT_TRUE(result.has_value()) << result.error();
        auto pip = pip_calls();
        ASSERT_EQ(pip.size(), 1u);
        EXPECT_EQ(pip[0]["argv"], nlohmann::json(c.args));
        EXPECT_EQ(pip[0]["env"].value("PIP_DISABLE_PIP_VERSION_CHECK", ""), "1");
        // Because the model is already complete, only the final download record at 90 appears.
        // There is no 46-percent start record and no request.
        EXPECT_EQ(progress_lines(app),
                  (std::vector<std::string>{STARTING, TORCH, PIP_START, "lama 16 running Collecting torch",
                                            "lama 17 running Installing collected packages: torch", PIP_DONE,
                                            "lama 90 downloading Downloading LaMa model (196 MB)... [" + FULL_SIZE +
                                                "/" + FULL_SIZE + "]",
                                            READY}));
        EXPECT_TRUE(server.requests().empty());
        EXPECT_TRUE(LAMA_READY.load());
    }
}

TEST_F(LamaTest, EachFailureSendsItsFailedRecordAndRejectsWithItsText) {
    // A well-formed 64-character hex digest that the served bytes do not have.
    const std::string wrong_digest(64, 'e');
    struct Case {
        const char* name;
        std::function<void(LamaTest&)> arrange;
        std::string progress_text;
        std::function<std::string(LamaTest&)> error;
        bool model_in_place; // only a complete, matching download is ever moved into place
    };
    const std::vector<Case> cases = {
        {"pip fails",
         [](LamaTest& t) {
             // pip exits with 1. The expected error is the interpreter path, " failed: " and pip's
             // stderr line.
             t.state.set("pip-exit", "1");
             t.state.set("pip-stderr", "ERROR: No matching distribution found for torch\n");
         },
         "Failed to install PyTorch",
         [](LamaTest& t) { return t.python.string() + " failed: ERROR: No matching distribution found for torch"; },
         false},
        {"PyTorch still missing after pip", [](LamaTest& t) { t.state.set("pip-installs-nothing", ""); },
         "Failed to verify PyTorch", [](LamaTest&) { return std::string("PyTorch verification failed after install"); },
         false},
        {"download does not match its digest",
         [&](LamaTest& t) {
             t.install_torch();
             t.server.write_file("/big-lama.pt", "not the model");
             t.env.set("VORNELDA_LAMA_SIZE", "0");
             t.env.set("VORNELDA_LAMA_SHA256", wrong_digest);
         },
         "Failed to download LaMa model",
         [&](LamaTest& t) {
             // The digest mismatch error names the file, the digest actually got, and the one
             // expected.
             return "big-lama.pt has unexpected SHA-256: got " + *sha256_file_hex(t.server.root() / "big-lama.pt") +
                    ", expected " + wrong_digest;
         },
         false},
        {"model of the wrong size",
         [](LamaTest& t) {
             t.install_torch();
             // Size and digest match the small file, so it is downloaded and moved into place,
             // then the engine verification rejects it.
             t.serve_small_model("a model that is too small");
         },
         "Failed to verify precise erasure engine",
         [](LamaTest&) { return std::string("Precise erasure engine verification failed"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_engine_state_for_tests();
        fs::remove_all(app_data_dir(app));
        // Clears the pip scripting of earlier cases so each case starts from default pip
        // behaviour.
        for (auto name : {"pip-exit", "pip-stderr", "pip-installs-nothing"}) state.clear(name);
        install_ready_venv();
        c.arrange(*this);
        // Cleared after arrange so the records checked belong only to this install.
        app.clear_events();

        auto result = install_lama(app);

        ASSERT_FALSE(result.has_value());
        const auto error = c.error(*this);
        EXPECT_EQ(result.error(), error);
        // A failed record has percent 0, the state "failed", the step's text, then " !" and the
        // returned error.
        EXPECT_EQ(progress_lines(app).back(), "lama 0 failed " + c.progress_text + " !" + error);
        // After a failure no local-ocr-status event follows the last progress record.
        EXPECT_EQ(event_names().back(), "setup-progress") << "no status event after a failure";
        EXPECT_FALSE(LAMA_READY.load());
        EXPECT_FALSE(fs::exists(manifest()));
        EXPECT_EQ(fs::exists(lama_model_path(app)), c.model_in_place);
    }
}

TEST_F(LamaTest, ACallWhileAnotherInstallsWaitsForItAndSharesItsOutcome) {
    install_ready_venv();
    install_torch();
    serve_small_model("too small to be the model");
    // The stall keeps the first install busy in its download long enough for the second call to
    // arrive.
    server.set_rule("/big-lama.pt", {{"stall", 1.5}});

    auto first = std::async(std::launch::async, [&] { return install_lama(app); });
    // Polls up to 1000 times at 10 ms, that is 10 s, until the first install has emitted a record.
    for (int i = 0; i < 1000 && progress_lines(app).empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(progress_lines(app).empty()) << "the first install never started";
    auto second = std::async(std::launch::async, [&] { return install_lama(app); });

    auto a = first.get();
    auto b = second.get();
    ASSERT_FALSE(a.has_value());
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(a.error(), "Precise erasure engine verification failed");
    // The waiting call returns the first call's error rather than running its own install.
    EXPECT_EQ(b.error(), a.error());
    // One install: one run of records, one request.
    auto lines = progress_lines(app);
    // A single STARTING record and a single request show only one install ran.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), STARTING), 1);
    EXPECT_EQ(server.requests_for("/big-lama.pt").size(), 1u);
}

TEST_F(LamaTest, AnInstallWaitsWhileAnotherProvisioningRunHoldsTheLock) {
    install_ready_venv();
    install_torch();
    serve_small_model("too small to be the model");
    auto held = hold_provisioning_lock();

    auto install = std::async(std::launch::async, [&] { return install_lama(app); });
    // After 500 ms the install is still blocked on the held lock and has sent nothing.
    EXPECT_EQ(install.wait_for(500ms), std::future_status::timeout);
    EXPECT_TRUE(app.events().empty()) << "nothing is installed while the lock is held";

    // Releasing the lock lets the install run. It then fails on the small model, but its first
    // record is STARTING.
    held.unlock();
    auto result = install.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(progress_lines(app).front(), STARTING);
}

} // namespace
} // namespace vornelda::sidecar
