/*
 * Tests first-run provisioning of the managed interpreter and the OCR virtual environment against
 * a loopback file server and the fake interpreter. The fixture serves a padded fake runtime
 * archive and points the download settings at it. Each test then calls setup_venv or
 * ensure_managed_python and checks the returned path or error, the "setup-progress" records, the
 * files left in the data folder and the fake interpreter's call log. Engine state is reset both
 * before and after each test.
 */
#include "sidecar/provision/python_runtime.hpp"

#include "sidecar/net/download.hpp"
#include "sidecar/state/layout.hpp"
#include "sidecar/state/state.hpp"
#include "sidecar/provision/venv.hpp"
#include "provisioning_support.hpp"
#include "support/file_server.hpp"

#include <gtest/gtest.h>

namespace vornelda::sidecar {
namespace {

using namespace vornelda::testing;

// The archive is padded to exactly this size, and the same number is given as the expected size,
// so the download records count their bytes up to this total.
constexpr std::uint64_t ARCHIVE_SIZE = 17'651'819;
const std::string DOWNLOADING = "Downloading managed Python 3.12 runtime...";

// A first launch: nothing in the data folder, the runtime archive served over loopback.
class FirstLaunchTest : public ::testing::Test {
public:
    // Members are built in declaration order, so env exists before state; state's constructor sets
    // FAKE_PYTHON_STATE through env, so env puts the old value back when it is destroyed.
    FirstLaunchTest() : app(tmp.path() / "app"), state(tmp.path() / "fake-state", env) {
        reset_engine_state_for_tests();
        // Unset here so that the value 1 checked on the pip call can only come from the
        // provisioning code.
        env.unset("PIP_DISABLE_PIP_VERSION_CHECK");
        write_bytes(tmp.path() / "app" / "resources" / "sidecar" / "server.py", "# sidecar\n");
        // The result is kept rather than asserted here, and tests that use the served fake archive
        // assert it first.
        archive_ok = make_fake_runtime_archive(server.root() / "runtime.tar.gz", ARCHIVE_SIZE);
        env.set("VORNELDA_PYTHON_URL", server.url("/runtime.tar.gz"));
        env.set("VORNELDA_PYTHON_SIZE", std::to_string(ARCHIVE_SIZE));
        // The expected digest is that of the served file, so verification passes unless a test
        // overrides it.
        env.set("VORNELDA_PYTHON_SHA256", *sha256_file_hex(server.root() / "runtime.tar.gz"));
    }
    ~FirstLaunchTest() override { reset_engine_state_for_tests(); }

    fs::path data() const { return app_data_dir(app); }

    TempDir tmp;
    FakeApp app;
    ScopedEnv env;
    FakePythonState state;
    FileServer server;
    bool archive_ok = false;
};

TEST_F(FirstLaunchTest, ProvisionsRuntimeAndEnvironmentWithEveryStepReportedInOrder) {
    ASSERT_TRUE(server.started()) << server.error();
    ASSERT_TRUE(archive_ok);
    // pip's standard error as pip writes it: CRLF line ends, blank and white-space lines, and
    // more lines than the percent band can show.
    std::string pip_err = "\r\n   \r\n";
    // Thirty collecting lines with trailing spaces and CRLF ends, plus a tab-only line after every
    // seventh. The expected records below drop the blank lines, trim each line and show only the
    // first 27.
    for (int i = 1; i <= 30; ++i) pip_err += "  Collecting package-" + std::to_string(i) + "  \r\n" + (i % 7 ? "" : "\t\n");
    state.set("pip-stderr", pip_err);

    auto result = setup_venv(app);

    ASSERT_TRUE(result.has_value()) << result.error();
    const auto venv = data() / "ocr-venv";
    const auto python = venv / "bin" / "python";
    const auto managed = data() / "python-runtime" / "3.12.13-20260414" / "bin" / "python3.12";
    EXPECT_EQ(*result, venv);

    auto lines = progress_lines(app);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "runtime 5 running Preparing managed Python 3.12 runtime...");
    // Before any bytes arrive, one downloading record at 5 reports 0 of the total.
    EXPECT_EQ(lines[1], "runtime 5 downloading " + DOWNLOADING + " [0/17651819]");
    // The download's records: percent rising within 5..15, the last one after the move at 15.
    std::size_t i = 2;
    int last_percent = 5;
    // Consumes the run of download records. Lines and raw payloads share indexes because
    // progress_lines maps each payload to exactly one line.
    while (i < lines.size() && lines[i].find(DOWNLOADING) != std::string::npos) {
        auto record = nlohmann::json::parse(app.payloads("setup-progress")[i]);
        EXPECT_GE(record["percent"].get<int>(), last_percent) << lines[i];
        EXPECT_LE(record["percent"].get<int>(), 15) << lines[i];
        last_percent = record["percent"].get<int>();
        ++i;
    }
    ASSERT_GT(i, 2u);
    // The last download record is at the top of the band, with the whole archive counted.
    EXPECT_EQ(lines[i - 1], "runtime 15 downloading " + DOWNLOADING + " [17651819/17651819]");

    std::vector<std::string> expected_rest = {
        "runtime 16 running Installing managed Python runtime...",
        "runtime 18 running Managed Python runtime is ready",
        "venv 18 running Setting up OCR engine...",
        "venv 20 running Creating OCR Python environment...",
        "venv 22 running Installing OCR dependencies (this may take a few minutes)...",
        "venv 23 running Installing RapidOCR dependencies...",
    };
    // Package n is expected at percent 23 + n, so package-1 is at 24 and package-27 at 50.
    // Packages 28 to 30 get no record.
    for (int n = 1; n <= 27; ++n)
        expected_rest.push_back("venv " + std::to_string(23 + n) + " running Collecting package-" + std::to_string(n));
    expected_rest.push_back("venv 52 running Installing RapidOCR dependencies...");
    expected_rest.push_back("venv 54 running OCR dependencies installed successfully");
    expected_rest.push_back("venv 55 running OCR dependencies are ready");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(i), lines.end()), expected_rest);

    // The environment was made by the managed interpreter, and pip got the pinned list.
    auto venv_calls = state.calls_with("-m", "venv");
    ASSERT_EQ(venv_calls.size(), 1u);
    EXPECT_EQ(venv_calls[0]["exe"], managed.string());
    EXPECT_EQ(venv_calls[0]["argv"], nlohmann::json({"-m", "venv", venv.string()}));
    auto pip_calls = state.calls_with("-m", "pip");
    ASSERT_EQ(pip_calls.size(), 1u);
    EXPECT_EQ(pip_calls[0]["exe"], python.string());
    EXPECT_EQ(pip_calls[0]["argv"],
              nlohmann::json({"-m", "pip", "install", "--disable-pip-version-check", "--progress-bar", "off",
                              "rapidocr==3.8.1", "onnxruntime==1.25.1", "Pillow>=12.0.0", "numpy>=2.3.0",
                              "opencv-python>=4.10.0"}));
    // The pip call sees PIP_DISABLE_PIP_VERSION_CHECK=1 even though the fixture unset it.
    EXPECT_EQ(pip_calls[0]["env"].value("PIP_DISABLE_PIP_VERSION_CHECK", ""), "1");

    EXPECT_EQ(read_bytes(venv / ".ocr-deps-complete"), "1");
    EXPECT_EQ(read_bytes(venv / ".setup-complete"), "1");
    EXPECT_EQ(read_bytes(data() / "manifests" / "runtime.json"),
              "{\"python\":\"" + managed.string() + "\",\"version\":\"3.12.13+20260414\"}\n");
    EXPECT_EQ(read_bytes(data() / "manifests" / "ocr-deps.json"),
              "{\"python\":\"" + python.string() +
                  "\",\"requirements\":\"base\",\"version\":\"rapidocr-ppocrv5-onnx-20260501\"}\n");
    // The finished archive is kept under downloads and holds the served bytes.
    EXPECT_EQ(read_bytes(data() / "downloads" / "python-3.12-runtime.tar.gz"),
              read_bytes(server.root() / "runtime.tar.gz"));
    EXPECT_TRUE(VENV_READY.load());
    EXPECT_EQ(current_message(), "Installing OCR dependencies...");
    // Exactly one request, so the archive was fetched only once.
    EXPECT_EQ(server.requests().size(), 1u);

    // Right after: nothing to do, nothing sent, nothing fetched.
    app.clear_events();
    // Clearing the flag shows that the second call sets it again.
    VENV_READY.store(false);

    // With the markers and manifests from the first run in place, the second call sends no events,
    // fetches nothing and runs pip no more.
    auto again = setup_venv(app);

    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, venv);
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(VENV_READY.load());
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(state.calls_with("-m", "pip").size(), 1u);
}

TEST_F(FirstLaunchTest, AnArchiveWithAnotherDigestIsNeverUnpacked) {
    ASSERT_TRUE(server.started()) << server.error();
    ASSERT_TRUE(archive_ok);
    const std::string wrong(64, '0');
    env.set("VORNELDA_PYTHON_SHA256", wrong);
    const std::string actual = *sha256_file_hex(server.root() / "runtime.tar.gz");

    // The digest check fails after the download, and neither the kept archive nor its partial
    // .download file is left behind.
    auto result = ensure_managed_python(app);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "python-3.12-runtime.tar.gz has unexpected SHA-256: got " + actual + ", expected " + wrong);
    EXPECT_FALSE(fs::exists(data() / "downloads" / "python-3.12-runtime.tar.gz"));
    EXPECT_FALSE(fs::exists(data() / "downloads" / "python-3.12-runtime.tar.download"));
    // No runtime folder exists and the fake interpreter was never called, so nothing was unpacked
    // or run.
    EXPECT_FALSE(fs::exists(data() / "python-runtime" / "3.12.13-20260414"));
    EXPECT_TRUE(state.calls().empty());
    // Every record that was sent belongs to the runtime phase.
    for (auto& line : progress_lines(app)) EXPECT_EQ(line.rfind("runtime ", 0), 0u) << line;
}

TEST_F(FirstLaunchTest, AnArchiveWithoutTheRuntimeFolderFailsAfterExtraction) {
    ASSERT_TRUE(server.started()) << server.error();
    // A valid archive that lacks bin/python3.12 inside "python".
    const auto odd = tmp.path() / "odd";
    // The archive has the expected top folder but no interpreter inside it. The size and digest
    // settings are made to match this archive, so the download and its checks pass and only the
    // check after extraction fails.
    write_bytes(odd / "python" / "README", "no interpreter here\n");
    const auto archive = server.root() / "runtime.tar.gz";
    const std::string command = "/usr/bin/tar -czf '" + archive.string() + "' -C '" + odd.string() + "' python";
    ASSERT_EQ(std::system(command.c_str()), 0);
    env.set("VORNELDA_PYTHON_SIZE", std::to_string(fs::file_size(archive)));
    env.set("VORNELDA_PYTHON_SHA256", *sha256_file_hex(archive));

    auto result = ensure_managed_python(app);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Managed Python runtime is invalid after install: " +
                                  (data() / "python-runtime" / "3.12.13-20260414" / "bin" / "python3.12").string());
    // No runtime manifest is written for an invalid install.
    EXPECT_FALSE(fs::exists(data() / "manifests" / "runtime.json"));
}

} // namespace
} // namespace vornelda::sidecar
