/*
 * Exercises PaddleOCR server engine provisioning. ensure_paddle_ready installs pip dependencies,
 * downloads and unpacks the detection and recognition model archives, writes manifests and runs a
 * verification program. The tests also call setup_paddle_deps, ensure_paddle_models,
 * verify_paddle_engine and verification_error_tail on their own. The fixture serves both archives
 * from a local file server with their environment overrides and scripts pip and verification
 * outcomes through FakePythonState. The tests compare progress records, recorded interpreter
 * calls, requests and files. folded_progress collapses each run of download records into one line,
 * so expected sequences stay fixed whatever the number of records in a run.
 */
#include "sidecar/provision/paddle.hpp"

#include "optional_engine_fixture.hpp"
#include "sidecar/paddle_archives.hpp"
#include "sidecar/net/download.hpp"
#include "sidecar/process/child_process.hpp"
#include "sidecar/state/layout.hpp"
#include "sidecar/state/state.hpp"
#include "support/file_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vornelda::sidecar {
namespace {

using namespace vornelda::testing;

// The pip arguments used when no requirements-paddle.txt is shipped.
const std::vector<std::string> PINNED_PIP_ARGS = {"-m",  "pip", "install", "--disable-pip-version-check",
                                                  "--progress-bar", "off", "paddleocr==3.5.0",
                                                  "paddlepaddle==3.3.1"};

const PaddleArchive& DET = PADDLE_DET;
const PaddleArchive& REC = PADDLE_REC;

// "setup-progress" lines with each run of "downloading" records folded into one line:
// "{phase} {first}-{last} downloading {message} [{done}/{total}]" (done and total of the last).
std::vector<std::string> folded_progress(const FakeApp& app) {
    std::vector<std::string> out;
    std::string run_message;
    // The percent of the first record in the current download run.
    int first = 0;
    for (const auto& payload : app.payloads("setup-progress")) {
        auto record = nlohmann::json::parse(payload);
        // Any non-download record ends the run. Clearing run_message makes a later download with
        // the same message open a new line.
        if (record["state"] != "downloading") {
            run_message.clear();
            out.push_back(describe_progress(payload));
            continue;
        }
        const int percent = record["percent"];
        // A new message opens a new line and records its starting percent.
        if (record["message"] != run_message) {
            run_message = record["message"];
            first = percent;
            out.emplace_back();
        }
        // Each record of the run overwrites that line, so it ends with the last record's percent
        // and byte counts. For example, detection records from 55 to 68 fold into "models 55-68
        // downloading ... [n/n]".
        out.back() = record["phase"].get<std::string>() + " " + std::to_string(first) + "-" + std::to_string(percent) +
                     " downloading " + run_message + " [" + std::to_string(record["bytes_downloaded"].get<std::uint64_t>()) +
                     "/" + std::to_string(record["bytes_total"].get<std::uint64_t>()) + "]";
    }
    return out;
}

class PaddleTest : public OptionalEngineTest {
public:
    PaddleTest() {
        // An interpreter without the packages, so the dependency step has work to do.
        install_fake_python(python);
        // The blank line in this stderr yields no record. fresh_events expects only records 11 and
        // 12 for the two Collecting lines.
        state.set("pip-stderr", "Collecting paddleocr==3.5.0\n\nCollecting paddlepaddle==3.3.1\n");
        serve(DET, {"inference.pdiparams", "inference.yml", "inference.json"});
        // Both archives are served with three files each, making a fresh install complete.
        serve(REC, {"inference.pdiparams", "inference.yml", "inference.json"});
    }

    void serve(const PaddleArchive& a, const std::vector<std::string>& files, std::string top = "") {
        // serve_paddle_archive returns environment name and value pairs for the served archive,
        // and each pair is set for provisioning to read.
        for (const auto& [name, value] : serve_paddle_archive(server, tmp.path(), a, files, top)) env.set(name, value);
    }

    fs::path data() const { return app_data_dir(app); }
    fs::path model_dir(const PaddleArchive& a) const { return ocr_model_dir(app, a.folder); }
    std::uint64_t served_size(const PaddleArchive& a) const { return fs::file_size(server.root() / a.file); }
    std::string size_text(const PaddleArchive& a) const { return std::to_string(served_size(a)); }
    std::vector<nlohmann::json> pip_calls() const { return state.calls_with("-m", "pip"); }

    // The folded sequence for a fresh folder. Dependencies take 5 to 45, the detection download 55
    // to 68, recognition 70 to 83, models ready at 100, then verification at 88 and the engine
    // ready at 100.
    std::vector<std::string> fresh_events() const {
        return {
            "paddle 5 running Preparing PaddleOCR server engine...",
            "paddle 10 running Installing PaddleOCR server engine...",
            "paddle 11 running Collecting paddleocr==3.5.0",
            "paddle 12 running Collecting paddlepaddle==3.3.1",
            "paddle 45 running Installing PaddleOCR server engine...",
            "models 55 running Preparing PP-OCRv5 server models...",
            "models 55-68 downloading Downloading PP-OCRv5 detection model... [" + size_text(DET) + "/" +
                size_text(DET) + "]",
            "models 69 running Installing PP-OCRv5 detection model...",
            "models 70-83 downloading Downloading PP-OCRv5 recognition model... [" + size_text(REC) + "/" +
                size_text(REC) + "]",
            "models 84 running Installing PP-OCRv5 recognition model...",
            "models 100 ready PP-OCRv5 server models are ready",
            "paddle 88 running Verifying PaddleOCR server engine...",
            "paddle 100 ready PaddleOCR server engine is ready",
        };
    }

};

TEST_F(PaddleTest, AFreshFolderGetsPackagesModelsAndVerificationThenASecondCallOnlyChecks) {
    ASSERT_TRUE(server.started()) << server.error();

    auto result = ensure_paddle_ready(app, python);

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(folded_progress(app), fresh_events());
    auto pip = pip_calls();
    ASSERT_EQ(pip.size(), 1u);
    // pip runs under the interpreter passed to ensure_paddle_ready.
    EXPECT_EQ(pip[0]["exe"], python.string());
    EXPECT_EQ(pip[0]["argv"], nlohmann::json(PINNED_PIP_ARGS));
    EXPECT_EQ(pip[0]["env"].value("PIP_DISABLE_PIP_VERSION_CHECK", ""), "1");

    // The archives' top folders are the model folders now; the archives stay in downloads.
    for (const auto& a : {DET, REC}) {
        // Each served file's content is its path inside the archive, so this proves the archive's
        // top folder became the model folder.
        EXPECT_EQ(read_bytes(model_dir(a) / "inference.yml"), a.file + "/inference.yml");
        EXPECT_EQ(read_bytes(downloads_dir(app) / a.file), read_bytes(server.root() / a.file));
    }
    auto deps = nlohmann::ordered_json::parse(read_bytes(data() / "manifests" / "paddle-deps.json"));
    // The dependency manifest records the interpreter, the requirements name and the build tag, in
    // that key order.
    EXPECT_EQ(deps.dump(), nlohmann::ordered_json({{"python", python.string()},
                                                   {"requirements", "paddle"},
                                                   {"version", "paddleocr-server-20260501"}})
                               .dump());
    const auto models_manifest = read_bytes(data() / "manifests" / "ocr-models.json");
    EXPECT_TRUE(models_manifest.ends_with("}\n"));
    EXPECT_EQ(nlohmann::ordered_json::parse(models_manifest).dump(),
              nlohmann::ordered_json({{"det", model_dir(DET).string()}, {"rec", model_dir(REC).string()}}).dump());

    // The verification program ran with the model folders and the cache folder in its environment.
    std::vector<nlohmann::json> verifications;
    // Verification calls are the recorded "-c" runs of PADDLE_VERIFICATION_PROGRAM.
    for (auto& call : state.calls_with("-c", std::string(PADDLE_VERIFICATION_PROGRAM))) verifications.push_back(call);
    ASSERT_EQ(verifications.size(), 1u);
    EXPECT_EQ(verifications[0]["env"]["VORNELDA_OCR_DET_MODEL_DIR"], model_dir(DET).string());
    EXPECT_EQ(verifications[0]["env"]["VORNELDA_OCR_REC_MODEL_DIR"], model_dir(REC).string());
    EXPECT_EQ(verifications[0]["env"]["PADDLE_PDX_CACHE_HOME"], (data() / "paddlex-cache").string());

    // Again right after: four records, no pip, no request, no manifest rewritten.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // Back-dating both manifests by an hour makes any rewrite on the second call show as a changed
    // time.
    for (auto name : {"paddle-deps.json", "ocr-models.json"}) fs::last_write_time(data() / "manifests" / name, old_time);
    app.clear_events();
    server.clear_requests();

    ASSERT_TRUE(ensure_paddle_ready(app, python).has_value());

    EXPECT_EQ(progress_lines(app), (std::vector<std::string>{
                                       "paddle 5 running Preparing PaddleOCR server engine...",
                                       "models 100 ready PP-OCRv5 server models are ready",
                                       "paddle 88 running Verifying PaddleOCR server engine...",
                                       "paddle 100 ready PaddleOCR server engine is ready",
                                   }));
    // Still one, because the call log was not cleared: the second call ran no pip.
    EXPECT_EQ(pip_calls().size(), 1u);
    EXPECT_TRUE(server.requests().empty());
    for (auto name : {"paddle-deps.json", "ocr-models.json"})
        EXPECT_EQ(fs::last_write_time(data() / "manifests" / name), old_time) << name;
}

TEST_F(PaddleTest, PipRunsWhenThePackagesOrTheirTagAreMissingWithTheRequirementsFileWhenShipped) {
    const auto requirements = sidecar_dir / "requirements-paddle.txt";
    const auto marker = paddle_marker_path(app);
    const std::vector<std::string> requirements_args = {"-m", "pip", "install", "--disable-pip-version-check",
                                                        "--progress-bar", "off", "-r", requirements.string()};
    struct Case {
        const char* name;
        bool packages;
        std::optional<std::string> manifest;
        bool requirements_file;
        std::optional<std::vector<std::string>> pip_args; // nullopt: pip does not run
    };
    const std::string tagged = "{\"version\":\"paddleocr-server-20260501\"}\n";
    // pip is skipped only when the packages import and the marker carries the current tag. Every
    // other combination reinstalls.
    const std::vector<Case> cases = {
        {"nothing installed, requirements file", false, std::nullopt, true, requirements_args},
        {"imports, no manifest", true, std::nullopt, false, PINNED_PIP_ARGS},
        {"imports, manifest of an older build", true, "{\"version\":\"paddleocr-server-older\"}\n", false,
         PINNED_PIP_ARGS},
        {"imports, manifest not UTF-8", true, "\xff paddleocr-server-20260501", false, PINNED_PIP_ARGS},
        {"tagged manifest but no packages", false, tagged, false, PINNED_PIP_ARGS},
        {"imports and tagged", true, tagged, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "fake-paddle" two levels above the interpreter stands for importable packages.
        fs::remove(python.parent_path().parent_path() / "fake-paddle");
        if (c.packages) write_bytes(python.parent_path().parent_path() / "fake-paddle", "");
        fs::remove(marker);
        if (c.manifest) write_bytes(marker, *c.manifest);
        fs::remove(requirements);
        if (c.requirements_file) write_bytes(requirements, "paddleocr==3.5.0\n");
        state.clear("calls.jsonl");
        app.clear_events();

        auto result = setup_paddle_deps(app, python);

        ASSERT_TRUE(result.has_value()) << result.error();
        auto pip = pip_calls();
        if (!c.pip_args) {
            EXPECT_TRUE(pip.empty());
            // When nothing is installed no progress record is sent at all, and the marker stays
            // byte for byte as written.
            EXPECT_TRUE(app.payloads("setup-progress").empty());
            EXPECT_EQ(read_bytes(marker), *c.manifest);
            continue;
        }
        ASSERT_EQ(pip.size(), 1u);
        EXPECT_EQ(pip[0]["argv"], nlohmann::json(*c.pip_args));
        // A reinstall rewrites the marker with the requirements name and the current tag.
        EXPECT_THAT(read_bytes(marker), ::testing::HasSubstr(R"("requirements":"paddle","version":"paddleocr-server-20260501")"));
    }
}

TEST_F(PaddleTest, PipThatInstallsNothingFailsTheImportCheck) {
    state.set("pip-installs-nothing", "");
    auto result = setup_paddle_deps(app, python);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "PaddleOCR dependency verification failed after install");
    // The marker is written only after the import check passes.
    EXPECT_FALSE(fs::exists(paddle_marker_path(app)));
}

TEST_F(PaddleTest, OneIncompleteFolderRefetchesBothAndCompleteArchivesAreNotRequestedAgain) {
    // Complete copies of both archives already sit in downloads.
    for (const auto& a : {DET, REC}) write_bytes(downloads_dir(app) / a.file, read_bytes(server.root() / a.file));
    write_bytes(model_dir(DET) / "inference.pdiparams", "old");
    write_bytes(model_dir(DET) / "inference.yml", "old");
    write_bytes(model_dir(REC) / "inference.pdiparams", "old"); // inference.yml missing

    ASSERT_TRUE(ensure_paddle_models(app).has_value());

    // No request, because the cached archives are complete. Their download records still appear,
    // once each at 68 and 83 with full counts.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(progress_lines(app),
              (std::vector<std::string>{
                  "models 55 running Preparing PP-OCRv5 server models...",
                  "models 68 downloading Downloading PP-OCRv5 detection model... [" + size_text(DET) + "/" +
                      size_text(DET) + "]",
                  "models 69 running Installing PP-OCRv5 detection model...",
                  "models 83 downloading Downloading PP-OCRv5 recognition model... [" + size_text(REC) + "/" +
                      size_text(REC) + "]",
                  "models 84 running Installing PP-OCRv5 recognition model...",
                  "models 100 ready PP-OCRv5 server models are ready",
              }));
    // The detection folder was complete, yet it was replaced from its archive too, because one
    // incomplete folder refetches both.
    EXPECT_EQ(read_bytes(model_dir(DET) / "inference.yml"), DET.file + "/inference.yml");
    EXPECT_EQ(read_bytes(model_dir(REC) / "inference.yml"), REC.file + "/inference.yml");
}

TEST_F(PaddleTest, ABadArchiveEndsTheCallBeforeVerificationAndWritesNoManifest) {
    // Packages and a tagged marker make the dependency step a no-op, so each case reaches the
    // model step directly.
    write_bytes(python.parent_path().parent_path() / "fake-paddle", "");
    write_bytes(paddle_marker_path(app), "{\"version\":\"paddleocr-server-20260501\"}\n");
    struct Case {
        const char* name;
        std::function<void(PaddleTest&)> serve;
        std::function<std::string(PaddleTest&)> error;
    };
    const std::vector<Case> cases = {
        {"wrong top folder",
         [](PaddleTest& t) { t.serve(DET, {"inference.pdiparams", "inference.yml"}, "PP-OCRv5_det_infer"); },
         [](PaddleTest& t) {
             // The error names the downloaded archive's path and the top folder it should have
             // had.
             return "Archive " + (downloads_dir(t.app) / DET.file).string() +
                    " did not contain expected root PP-OCRv5_server_det_infer";
         }},
        {"no inference.yml", [](PaddleTest& t) { t.serve(REC, {"inference.pdiparams"}); },
         [](PaddleTest&) { return std::string("PP-OCRv5 model files are incomplete after extraction"); }},
        {"digest does not match",
         [](PaddleTest& t) { t.env.set("VORNELDA_PADDLE_DET_SHA256", std::string(64, 'a')); },
         [](PaddleTest& t) {
             return "PP-OCRv5_server_det_infer.tar has unexpected SHA-256: got " +
                    *sha256_file_hex(t.server.root() / DET.file) + ", expected " + std::string(64, 'a');
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both archives are first served in their good form, then the case breaks exactly one of
        // them.
        serve(DET, {"inference.pdiparams", "inference.yml"});
        serve(REC, {"inference.pdiparams", "inference.yml"});
        c.serve(*this);
        // Removing downloads, model folders and the models manifest makes every case download
        // afresh.
        fs::remove_all(downloads_dir(app));
        fs::remove_all(ocr_models_dir(app));
        fs::remove(data() / "manifests" / "ocr-models.json");
        state.clear("calls.jsonl");
        app.clear_events();

        auto result = ensure_paddle_ready(app, python);

        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error(*this));
        EXPECT_FALSE(fs::exists(data() / "manifests" / "ocr-models.json"));
        EXPECT_TRUE(state.calls_with("-c", std::string(PADDLE_VERIFICATION_PROGRAM)).empty());
        // No record at 88 means verification never started.
        for (const auto& line : progress_lines(app)) EXPECT_FALSE(line.starts_with("paddle 88")) << line;
    }
    // A refused download is never unpacked.
    EXPECT_FALSE(fs::exists(model_dir(DET)));
}

TEST_F(PaddleTest, AFailedVerificationReportsTheTailOfItsStandardError) {
    // 5,000 bytes whose 1,200-byte cut falls inside a three-byte character: the tail starts at the
    // next character and is shorter than 1,200 bytes.
    const std::string long_error = std::string(3799, 'a') + "\xe2\x82\xac" + std::string(1198, 'b');
    // 3799 + 3 + 1198 makes 5000 bytes. The cut at byte 3800 falls on the character's second byte
    // (it starts at 3799), so the tail starts at 3802 and keeps 1198 bytes.
    ASSERT_EQ(long_error.size(), 5000u);
    struct Case {
        const char* name;
        std::string stderr_bytes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"long, cut inside a character", long_error, std::string(1198, 'b')},
        {"empty", "", ""},
        {"short, with a broken sequence and blanks", "  bad \xff byte\n", "  bad \xef\xbf\xbd byte\n"},
        {"exactly 1200 bytes", std::string(1200, 'c'), std::string(1200, 'c')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state.set("paddle-verify-exit", "1");
        state.set("paddle-verify-stderr", c.stderr_bytes);
        // Only stderr feeds the error. The stdout text never appears in it.
        state.set("paddle-verify-stdout", "stdout is not used");

        auto result = verify_paddle_engine(app, python);

        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "PaddleOCR verification failed: " + c.expected);
    }
    // A missing interpreter gives "Failed to verify PaddleOCR engine: " followed by the operating
    // system's error text.
    auto missing = verify_paddle_engine(app, tmp.path() / "no-python");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Failed to verify PaddleOCR engine: No such file or directory");
}

TEST(VerificationErrorTail, KeepsAtMost1200BytesFromACharacterBoundary) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {std::string(1201, 'x'), std::string(1200, 'x')},
        {"\xc3\xa9" + std::string(1199, 'x'), std::string(1199, 'x')}, // the cut lands inside "é"
        {"\xc3\xa9" + std::string(1198, 'x'), "\xc3\xa9" + std::string(1198, 'x')},
        // Decoded before the cut: the replacement character counts with its three bytes.
        {"\xff" + std::string(1198, 'x'), std::string(1198, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(verification_error_tail(c.input), c.expected) << c.input.size();
}

} // namespace
} // namespace vornelda::sidecar
