/*
 * Drives setup_venv over a data folder whose managed runtime is a fake interpreter. Each case
 * checks the progress events it emits, the venv and pip calls that interpreter logs, the marker
 * files and dependency manifest it leaves, and the VENV_READY flag. The VenvTest fixture builds
 * the folder and points the runtime URL at a closed port, so only a kept archive can supply a
 * runtime. Its helpers install a runtime, fake a fully ready environment, or assert the completed
 * state. Cases cover the fast path, pip and venv failures with a retry, reuse of importable
 * packages, replacement of a wrong interpreter, a runtime rebuild, and paths that need JSON
 * escaping.
 */
#include "sidecar/provision/venv.hpp"

#include "sidecar/net/download.hpp"
#include "sidecar/state/layout.hpp"
#include "sidecar/base/log.hpp"
#include "sidecar/provision/python_runtime.hpp"
#include "sidecar/state/state.hpp"
#include "provisioning_support.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace vornelda::sidecar {
namespace {

using namespace vornelda::testing;

// Expected progress lines, each made of phase, percent, state and message. Tests compare whole
// sequences, so a changed percent or wording in the provisioning code must be matched here
// exactly. PIP_START and PIP_DONE share their message and differ only in percent.
const std::string PREPARING_RUNTIME = "runtime 5 running Preparing managed Python 3.12 runtime...";
const std::string INSTALLING_RUNTIME = "runtime 16 running Installing managed Python runtime...";
const std::string RUNTIME_READY = "runtime 18 running Managed Python runtime is ready";
const std::string SETTING_UP = "venv 18 running Setting up OCR engine...";
const std::string REPLACING = "venv 19 running Replacing incompatible OCR environment...";
const std::string CREATING = "venv 20 running Creating OCR Python environment...";
const std::string VERIFYING = "venv 50 running Verifying OCR dependencies...";
const std::string INSTALLING = "venv 22 running Installing OCR dependencies (this may take a few minutes)...";
const std::string PIP_START = "venv 23 running Installing RapidOCR dependencies...";
const std::string PIP_DONE = "venv 52 running Installing RapidOCR dependencies...";
const std::string INSTALLED = "venv 54 running OCR dependencies installed successfully";
const std::string READY = "venv 55 running OCR dependencies are ready";

// Arguments pip gets when the sidecar folder has no requirements-base.txt. The logged argv is
// compared with them element by element, so their order matters.
const std::vector<std::string> PINNED_PIP_ARGS = {
    "-m", "pip", "install", "--disable-pip-version-check", "--progress-bar", "off",
    "rapidocr==3.8.1", "onnxruntime==1.25.1", "Pillow>=12.0.0", "numpy>=2.3.0", "opencv-python>=4.10.0"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Provisioning over a data folder whose runtime is already in place (the fake interpreter),
// so no test here touches the network: the runtime URL points at a closed port.
class VenvTest : public ::testing::Test {
public:
    // Members are built in declaration order with tmp first, so tmp.path() is already valid here,
    // and env is built before state, which takes it. The folder name is a parameter so
    // QuotedPathVenvTest can use one that needs escaping.
    explicit VenvTest(const std::string& app_folder = "app")
        : app(tmp.path() / app_folder), state(tmp.path() / "fake-state", env) {
        // Global flags and messages outlive a test in the same process, so each fixture starts
        // from a reset state and the destructor resets it again.
        reset_engine_state_for_tests();
        // Unset so the pip test can show that setup_venv itself puts
        // PIP_DISABLE_PIP_VERSION_CHECK=1 into pip's environment.
        env.unset("PIP_DISABLE_PIP_VERSION_CHECK");
        // Port 1 on loopback refuses connections, so any runtime download fails instead of
        // reaching the network. The rebuild test therefore depends on a kept archive.
        env.set("VORNELDA_PYTHON_URL", "http://127.0.0.1:1/unreachable.tar.gz");
        sidecar = tmp.path() / app_folder / "resources" / "sidecar";
        write_bytes(sidecar / "server.py", "# sidecar\n");
        venv = venv_dir(app);
        python = venv / "bin" / "python";
    }
    ~VenvTest() override { reset_engine_state_for_tests(); }

    fs::path data() const { return app_data_dir(app); }

    // With no version the fake interpreter reports its default; passing "3.11" gives a runtime
    // that fails the version check.
    void install_runtime(std::optional<std::string> version = std::nullopt) {
        install_fake_python(managed_python_path(app), std::move(version));
    }

    // An environment that passes every readiness check.
    void install_ready_venv() {
        // The venv interpreter, the fake-packages file, both marker files and a manifest carrying
        // the current dependency version together make the first test take the fast path.
        install_fake_python(python);
        write_bytes(venv / "fake-packages", "");
        write_bytes(venv / ".setup-complete", "1");
        write_bytes(venv / ".ocr-deps-complete", "1");
        // The version string is what the older-build case changes to force a verification step.
        // The python value here differs from deps_manifest, yet the first test still sees no
        // event.
        write_bytes(data() / "manifests" / "ocr-deps.json",
                    "{\"python\":\"x\",\"requirements\":\"base\",\"version\":\"rapidocr-ppocrv5-onnx-20260501\"}\n");
    }

    // Exact bytes a successful run writes: the venv interpreter's path, requirements "base" and
    // the build's dependency version, with a trailing newline.
    std::string deps_manifest() const {
        return "{\"python\":\"" + python.string() +
               "\",\"requirements\":\"base\",\"version\":\"rapidocr-ppocrv5-onnx-20260501\"}\n";
    }

    // Compares the manifest byte for byte, so key order and the trailing newline both matter.
    void expect_complete() {
        EXPECT_EQ(read_bytes(venv / ".ocr-deps-complete"), "1");
        EXPECT_EQ(read_bytes(venv / ".setup-complete"), "1");
        EXPECT_EQ(read_bytes(data() / "manifests" / "ocr-deps.json"), deps_manifest());
        EXPECT_TRUE(VENV_READY.load());
    }

    TempDir tmp;
    FakeApp app;
    ScopedEnv env;
    FakePythonState state;
    fs::path sidecar;
    fs::path venv;
    fs::path python;
};

TEST_F(VenvTest, AReadyEnvironmentReturnsAtOnceWithoutAnEvent) {
    install_runtime();
    install_ready_venv();

    auto result = setup_venv(app);

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, venv);
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(VENV_READY.load());
    // The fake interpreter logs each call to calls.jsonl in the state folder, so finding no pip
    // call shows installation was skipped.
    EXPECT_TRUE(state.calls_with("-m", "pip").empty());
}

TEST_F(VenvTest, PipFailureReportsTheLastTwelveLinesAndTheNextRunRetriesPipInTheSameEnvironment) {
    install_runtime();
    std::string err;
    // Twenty stderr lines with exit code 2 let the test check both the twelve-line tail in the
    // error and that every line is forwarded as progress.
    for (int i = 1; i <= 20; ++i) err += "error line " + std::to_string(i) + "\n";
    state.set("pip-stderr", err);
    state.set("pip-exit", "2");
    // A usable runtime with an unready environment first clears the flag; the failure keeps it so.
    VENV_READY.store(true);

    auto failed = setup_venv(app);

    ASSERT_FALSE(failed.has_value());
    std::string tail;
    for (int i = 9; i <= 20; ++i) tail += (i > 9 ? "\n" : "") + std::string("error line ") + std::to_string(i);
    EXPECT_EQ(failed.error(), python.string() + " failed: " + tail);
    EXPECT_FALSE(fs::exists(venv / ".ocr-deps-complete"));
    EXPECT_FALSE(fs::exists(venv / ".setup-complete"));
    EXPECT_FALSE(fs::exists(data() / "manifests" / "ocr-deps.json"));
    EXPECT_FALSE(VENV_READY.load());
    std::vector<std::string> expected = {SETTING_UP, CREATING, INSTALLING, PIP_START};
    for (int i = 1; i <= 20; ++i) expected.push_back("venv " + std::to_string(23 + i) + " running error line " + std::to_string(i));
    EXPECT_EQ(progress_lines(app), expected);
    EXPECT_EQ(current_message(), "Installing OCR dependencies...");

    state.clear("pip-stderr");
    state.clear("pip-exit");
    app.clear_events();

    // The retry reuses the environment created earlier: there is no CREATING line, one venv call
    // in total, and a second pip call.
    auto retried = setup_venv(app);

    ASSERT_TRUE(retried.has_value()) << retried.error();
    EXPECT_EQ(progress_lines(app),
              (std::vector<std::string>{SETTING_UP, INSTALLING, PIP_START, PIP_DONE, INSTALLED, READY}));
    EXPECT_EQ(state.calls_with("-m", "venv").size(), 1u);
    EXPECT_EQ(state.calls_with("-m", "pip").size(), 2u);
    expect_complete();
}

TEST_F(VenvTest, PackagesThatStillDoNotImportAfterPipFailTheRun) {
    install_runtime();
    // The fake pip succeeds but installs nothing, so the import check after pip fails and no
    // marker is written.
    state.set("pip-installs-nothing", "");

    auto result = setup_venv(app);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "OCR dependency verification failed after pip install");
    EXPECT_EQ(progress_lines(app),
              (std::vector<std::string>{SETTING_UP, CREATING, INSTALLING, PIP_START, PIP_DONE}));
    EXPECT_FALSE(fs::exists(venv / ".ocr-deps-complete"));
    EXPECT_FALSE(VENV_READY.load());
}

TEST_F(VenvTest, AManifestFolderThatCannotBeCreatedFailsAfterTheMarkers) {
    install_runtime();
    // A plain file where the manifests folder belongs makes directory creation fail. The markers
    // are already written by then, so .setup-complete exists, the flag stays false and the last
    // progress line is INSTALLED.
    write_bytes(data() / "manifests", "a file where the folder belongs");

    auto result = setup_venv(app);

    ASSERT_FALSE(result.has_value());
    const std::string prefix = "Failed to create OCR manifest directory: ";
    // rfind at position 0 checks the prefix, and the size check makes sure some error text follows
    // it.
    EXPECT_EQ(result.error().rfind(prefix, 0), 0u) << result.error();
    EXPECT_GT(result.error().size(), prefix.size());
    EXPECT_EQ(read_bytes(venv / ".setup-complete"), "1");
    EXPECT_FALSE(VENV_READY.load());
    EXPECT_EQ(progress_lines(app).back(), INSTALLED);
}

TEST_F(VenvTest, VenvModuleExitingWithOneFailsWithTheFixedText) {
    install_runtime();
    // Exit code 1 from python -m venv gives a fixed message that carries none of the process
    // output.
    state.set("venv-exit", "1");

    auto result = setup_venv(app);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "managed Python 3.12 venv creation failed");
    EXPECT_EQ(progress_lines(app), (std::vector<std::string>{SETTING_UP, CREATING}));
    auto created = state.calls_with("-m", "venv");
    ASSERT_EQ(created.size(), 1u);
    // The venv is created by the managed runtime, with the venv path as its only argument after -m
    // venv.
    EXPECT_EQ(created[0]["exe"], managed_python_path(app).string());
    EXPECT_EQ(created[0]["argv"], nlohmann::json({"-m", "venv", venv.string()}));
}

TEST_F(VenvTest, PipGetsTheRequirementsFileWhenTheSidecarFolderHasOneElseThePinnedList) {
    install_runtime();
    struct Case {
        const char* name;
        bool requirements_file;
        std::vector<std::string> args;
    };
    const auto requirements = sidecar / "requirements-base.txt";
    // The pinned case must run first: the requirements file written by the second case is never
    // removed, so reversing the order would make both cases use it.
    const std::vector<Case> cases = {
        {"pinned list", false, PINNED_PIP_ARGS},
        {"requirements file", true,
         {"-m", "pip", "install", "--disable-pip-version-check", "--progress-bar", "off", "-r",
          requirements.string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the venv and the call log makes each case a fresh install with exactly one pip
        // call to inspect.
        fs::remove_all(venv);
        fs::remove(tmp.path() / "fake-state" / "calls.jsonl");
        if (c.requirements_file) write_bytes(requirements, "rapidocr==3.8.1\n");

        auto result = setup_venv(app);

        ASSERT_TRUE(result.has_value()) << result.error();
        auto pip = state.calls_with("-m", "pip");
        ASSERT_EQ(pip.size(), 1u);
        EXPECT_EQ(pip[0]["exe"], python.string());
        EXPECT_EQ(pip[0]["argv"], nlohmann::json(c.args));
        // The fixture unset this variable, so its value of 1 here comes from the environment
        // setup_venv builds for pip.
        EXPECT_EQ(pip[0]["env"].value("PIP_DISABLE_PIP_VERSION_CHECK", ""), "1");
    }
}

TEST_F(VenvTest, ImportablePackagesAreNotReinstalledAndTheMarkersAndManifestAreRewritten) {
    install_runtime();
    struct Case {
        const char* name;
        std::function<void(VenvTest&)> damage;
        std::vector<std::string> events;
    };
    // A missing or stale manifest adds a VERIFYING step and deleted markers alone do not. In every
    // case no pip or venv call is made, and the markers and manifest are rewritten.
    const std::vector<Case> cases = {
        {"manifest missing",
         [](VenvTest& t) { fs::remove(t.data() / "manifests" / "ocr-deps.json"); },
         {SETTING_UP, VERIFYING, INSTALLED, READY}},
        {"manifest of an older build",
         [](VenvTest& t) {
             write_bytes(t.data() / "manifests" / "ocr-deps.json",
                         "{\"python\":\"x\",\"requirements\":\"base\",\"version\":\"rapidocr-older\"}\n");
         },
         {SETTING_UP, VERIFYING, INSTALLED, READY}},
        {"markers deleted by hand",
         [](VenvTest& t) {
             fs::remove(t.venv / ".setup-complete");
             fs::remove(t.venv / ".ocr-deps-complete");
         },
         {SETTING_UP, INSTALLED, READY}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rebuilds the ready environment and resets state, so one case's damage does not
        // carry into the next.
        install_ready_venv();
        c.damage(*this);
        app.clear_events();
        reset_engine_state_for_tests();

        auto result = setup_venv(app);

        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(progress_lines(app), c.events);
        EXPECT_TRUE(state.calls_with("-m", "pip").empty());
        EXPECT_TRUE(state.calls_with("-m", "venv").empty());
        expect_complete();
    }
}

// An environment is thrown away only when its interpreter is missing or answered the version
// check with "no"; one that could not be started keeps its installed packages.
TEST_F(VenvTest, AnEnvironmentIsReplacedOnlyWhenItsInterpreterIsMissingOrTheWrongVersion) {
    install_runtime();
    struct Case {
        const char* name;
        std::function<void(VenvTest&)> prepare;
        bool replaced;
    };
    // An interpreter with only owner read and write bits cannot be executed. That is reported as
    // an error and its packages survive, unlike a missing interpreter or one that reports 3.11.
    const std::vector<Case> cases = {
        {"interpreter missing", [](VenvTest& t) { fs::remove(t.python); }, true},
        {"interpreter is Python 3.11", [](VenvTest& t) { write_bytes(t.venv / "fake-version", "3.11"); }, true},
        {"interpreter cannot be started",
         [](VenvTest& t) { fs::permissions(t.python, fs::perms::owner_read | fs::perms::owner_write); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(venv);
        install_ready_venv();
        // This file stands for installed packages; whether it survives the run tells whether the
        // environment was thrown away.
        write_bytes(venv / "lib" / "python3.12" / "site-packages" / "installed.txt", "gigabytes");
        // Without .setup-complete the run does not return at once as in the first test, so each
        // case reaches the interpreter check.
        fs::remove(venv / ".setup-complete");
        c.prepare(*this);
        app.clear_events();

        auto result = setup_venv(app);

        const bool kept = fs::exists(venv / "lib" / "python3.12" / "site-packages" / "installed.txt");
        if (c.replaced) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_FALSE(kept);
            EXPECT_EQ(progress_lines(app), (std::vector<std::string>{SETTING_UP, REPLACING, CREATING, INSTALLING,
                                                                     PIP_START, PIP_DONE, INSTALLED, READY}));
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), "OCR venv is not using managed Python 3.12: " + python.string());
            EXPECT_TRUE(kept);
            EXPECT_EQ(progress_lines(app), std::vector<std::string>{SETTING_UP});
        }
    }
}

TEST_F(VenvTest, AWrongVersionRuntimeIsRebuiltFromTheKeptArchiveWithoutARequest) {
    // The runtime reports 3.11 and must be rebuilt, while the ready venv beside it is kept and the
    // flag ends up set.
    install_runtime("3.11");
    install_ready_venv();
    const auto archive = data() / "downloads" / "python-3.12-runtime.tar.gz";
    fs::create_directories(archive.parent_path());
    // The size and SHA-256 variables match this kept archive of 17,651,819 bytes, so it is
    // unpacked without a request to the closed port. The download progress line therefore reports
    // the full size at once, 17651819/17651819.
    ASSERT_TRUE(make_fake_runtime_archive(archive, 17'651'819));
    env.set("VORNELDA_PYTHON_SIZE", "17651819");
    env.set("VORNELDA_PYTHON_SHA256", *sha256_file_hex(archive));

    auto result = setup_venv(app);

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(progress_lines(app),
              (std::vector<std::string>{
                  PREPARING_RUNTIME,
                  "runtime 15 downloading Downloading managed Python 3.12 runtime... [17651819/17651819]",
                  INSTALLING_RUNTIME, RUNTIME_READY}));
    // The 3.11 runtime's fake-version file is gone, so the runtime folder was replaced rather than
    // patched.
    EXPECT_FALSE(fs::exists(python_runtime_dir(app) / "fake-version"));
    EXPECT_TRUE(python_version_ok(managed_python_path(app)));
    // The runtime manifest records the interpreter path and the runtime's version string.
    EXPECT_EQ(read_bytes(data() / "manifests" / "runtime.json"),
              "{\"python\":\"" + managed_python_path(app).string() + "\",\"version\":\"3.12.13+20260414\"}\n");
    EXPECT_EQ(current_message(), "Preparing managed Python 3.12 runtime");
    EXPECT_TRUE(VENV_READY.load());
}

// A data folder whose path needs escaping in JSON and in the log line.
class QuotedPathVenvTest : public VenvTest {
protected:
    // A double quote and a backslash in the folder name must be escaped both in the JSON manifest
    // and in the log line.
    QuotedPathVenvTest() : VenvTest("app \"quoted\" \\ folder") {}
};

TEST_F(QuotedPathVenvTest, ManifestsStayValidJsonAndTheLogQuotesBothPaths) {
    install_runtime();
    std::mutex mutex;
    std::vector<std::string> infos;
    // Captured lines are guarded by a mutex in case the sink is called from another thread; only
    // Info lines starting with "Creating venv" are kept.
    log::set_sink(
        [&](log::Level level, std::string_view, std::string_view text) {
            std::lock_guard lock(mutex);
            if (level == log::Level::Info && text.starts_with("Creating venv")) infos.emplace_back(text);
        },
        log::Level::Info);

    auto result = setup_venv(app);
    // The sink is cleared before any assertion, so a failed ASSERT cannot leave it pointing at
    // this test's locals.
    log::clear_sink();

    ASSERT_TRUE(result.has_value()) << result.error();
    // Parsing succeeds only if the path was escaped correctly, and the parsed value must equal the
    // raw path.
    auto manifest = nlohmann::ordered_json::parse(read_bytes(data() / "manifests" / "ocr-deps.json"));
    EXPECT_EQ(manifest["python"], python.string());
    ASSERT_EQ(infos.size(), 1u);
    auto quoted = [](const std::string& s) {
        std::string out = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    };
    EXPECT_EQ(infos[0], "Creating venv at " + quoted(venv.string()) + " using " +
                            quoted(managed_python_path(app).string()));
}

} // namespace
} // namespace vornelda::sidecar
