/*
 * Tests verify_rapid_engine, which runs a venv interpreter with -c to build the OCR engine from
 * the installed model files and reports any failure together with the interpreter's output. The
 * fixture puts the fake interpreter at the venv's python path, a fake-packages file in the venv
 * folder and a small file for each model. The fake's behaviour is then scripted through
 * FakePythonState files, and its call log is read back. Tests cover the environment passed to the
 * run, missing models or packages, an interpreter that cannot start, and how the error keeps the
 * end of the output.
 */
#include "sidecar/provision/rapid_verify.hpp"

#include "sidecar/state/layout.hpp"
#include "provisioning_support.hpp"

#include <gtest/gtest.h>

namespace vornelda::sidecar {
namespace {

using namespace vornelda::testing;

class RapidVerifyTest : public ::testing::Test {
protected:
    RapidVerifyTest() : app(tmp.path() / "app"), state(tmp.path() / "fake-state", env) {
        python = venv_python_path(app);
        install_fake_python(python);
        // A test below removes this file to get the import error.
        write_bytes(venv_dir(app) / "fake-packages", "");
        for (auto name : {RAPID_DET_MODEL, RAPID_REC_MODEL, RAPID_CLS_MODEL})
            write_bytes(rapid_model_path(app, name), "model");
    }

    TempDir tmp;
    FakeApp app;
    ScopedEnv env;
    FakePythonState state;
    fs::path python;
};

TEST_F(RapidVerifyTest, BuildsTheEngineFromTheInstalledModelsWithTheirPathsInTheEnvironment) {
    // Unset so that the value 1 seen by the interpreter can only come from verify_rapid_engine.
    env.unset("OC_DISABLE_DOT_ACCESS_WARNING");

    auto verified = verify_rapid_engine(app, python);

    ASSERT_TRUE(verified.has_value()) << verified.error();
    auto calls = state.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["exe"], python.string());
    EXPECT_EQ(calls[0]["argv"][0], "-c");
    const auto& vars = calls[0]["env"];
    // The model variables are expected to point into this folder under the app's data folder.
    const auto models = tmp.path() / "app" / "data" / "models" / "ocr" / "rapid-ppocrv5-mobile";
    EXPECT_EQ(vars["OC_DISABLE_DOT_ACCESS_WARNING"], "1");
    EXPECT_EQ(vars["VORNELDA_RAPID_MODEL_ROOT_DIR"], models.string());
    EXPECT_EQ(vars["VORNELDA_RAPID_DET_MODEL_PATH"], (models / "ch_PP-OCRv5_det_mobile.onnx").string());
    EXPECT_EQ(vars["VORNELDA_RAPID_REC_MODEL_PATH"], (models / "ch_PP-OCRv5_rec_mobile.onnx").string());
    EXPECT_EQ(vars["VORNELDA_RAPID_CLS_MODEL_PATH"],
              (models / "ch_PP-LCNet_x0_25_textline_ori_cls_mobile.onnx").string());
    // Verification sends no progress records.
    EXPECT_TRUE(app.payloads("setup-progress").empty());
}

TEST_F(RapidVerifyTest, AMissingModelFailsWithTheInterpretersTraceback) {
    const auto cls = rapid_model_path(app, RAPID_CLS_MODEL);
    fs::remove(cls);

    auto verified = verify_rapid_engine(app, python);

    ASSERT_FALSE(verified.has_value());
    const std::string prefix = "RapidOCR engine verification failed using " + python.string() + ": Traceback";
    EXPECT_EQ(verified.error().rfind(prefix, 0), 0u) << verified.error();
    EXPECT_TRUE(verified.error().ends_with("FileNotFoundError: " + cls.string())) << verified.error();
}

TEST_F(RapidVerifyTest, MissingPackagesFailWithTheImportError) {
    fs::remove(venv_dir(app) / "fake-packages");

    auto verified = verify_rapid_engine(app, python);

    ASSERT_FALSE(verified.has_value());
    EXPECT_TRUE(verified.error().ends_with("ModuleNotFoundError: No module named 'rapidocr'")) << verified.error();
}

TEST_F(RapidVerifyTest, AnInterpreterThatCannotStartIsReportedAsSuch) {
    auto verified = verify_rapid_engine(app, tmp.path() / "no-such-python");

    ASSERT_FALSE(verified.has_value());
    // A start failure is reported with the system error text instead of interpreter output.
    EXPECT_EQ(verified.error(), "Failed to verify RapidOCR engine: No such file or directory");
}

struct TailCase {
    const char* name;
    std::string stderr_text;
    std::string stdout_text;
    std::string expected_tail;
};

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Cycling digits 0 to 9, cut to exactly count characters, so any tail of the output can be
// recomputed as a substring.
std::string numbered(int count) {
    std::string out;
    for (int i = 0; static_cast<int>(out.size()) < count; ++i) out += std::to_string(i % 10);
    return out.substr(0, count);
}

TEST_F(RapidVerifyTest, TheErrorEndsWithTheLast1200CharactersOfTheOutput) {
    const std::string long_err = numbered(5000);
    // The error keeps the last 1200 characters of the trimmed output: 5000 digits give
    // substr(3800), because 5000 - 1200 = 3800. Stdout is used only when stderr is blank. The
    // multi-byte cases count characters, not bytes: 1300 two-byte sequences keep 1200 whole ones,
    // and the leading x before 1250 three-byte sequences is dropped.
    const std::vector<TailCase> cases = {
        {"5000 characters on stderr", "\n" + long_err + "\n\n", "ignored stdout", long_err.substr(3800)},
        {"short stderr, trimmed", "  \tboom\r\n", "", "boom"},
        {"blank stderr takes stdout", " \n\t \n", "\n  from stdout  \n", "from stdout"},
        {"both blank", "   \n", "\n", ""},
        {"multi-byte characters at the cut", repeat("\xC3\xA9", 1300), "", repeat("\xC3\xA9", 1200)},
        {"three-byte characters at the cut", "x" + repeat("\xE2\x82\xAC", 1250), "", repeat("\xE2\x82\xAC", 1200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state.set("verify-stderr", c.stderr_text);
        state.set("verify-stdout", c.stdout_text);
        // Exit status 1 makes the run fail, so the scripted output reaches the error.
        state.set("verify-exit", "1");

        auto verified = verify_rapid_engine(app, python);

        ASSERT_FALSE(verified.has_value());
        EXPECT_EQ(verified.error(), "RapidOCR engine verification failed using " + python.string() + ": " +
                                        c.expected_tail);
    }
}

} // namespace
} // namespace vornelda::sidecar
