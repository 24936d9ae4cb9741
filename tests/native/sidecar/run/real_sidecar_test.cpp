// The native side against our real server.py (with the Tesseract-backed test engine in place of
// the OCR packages): the contract between the two holds end to end.

#include "running_sidecar_harness.hpp"

#include "sidecar/run/recognize.hpp"
#include "sidecar/run/restart.hpp"
#include "sidecar/state/state.hpp"

#include <gmock/gmock.h>

namespace vornelda::testing {
namespace {

// Fixture running the application's sidecar/server.py with a test OCR engine; it skips when the
// script or the tesseract binary is absent.
class RealSidecarTest : public RunningSidecarTest {
protected:
    void SetUp() override {
        RunningSidecarTest::SetUp();
        const fs::path source(VORNELDA_SOURCE_DIR);
        // GTEST_SKIP in SetUp ends the setup here, so nothing below is configured for a skipped
        // test.
        if (!fs::exists(source / "sidecar" / "server.py") || !fs::exists("/usr/bin/tesseract"))
            GTEST_SKIP() << "needs sidecar/server.py and tesseract";
        // The resource folder is the source tree, so the sidecar started is the real server.py.
        app->set_resource_dir(source);
        install_provisioned_data();
        ::setenv("FAKE_PYTHON_PYTHONPATH", (fs::path(VORNELDA_FIXTURES_DIR) / "ocr_test_engine").c_str(), 1);
        ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
        // Sleeps are halved: the real sidecar needs real pauses to come up, only shorter ones.
        sidecar::set_sleeper_for_tests([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d / 2); });
    }
    void TearDown() override {
        ::unsetenv("FAKE_PYTHON_PYTHONPATH");
        ::unsetenv("PYTHONDONTWRITEBYTECODE");
        RunningSidecarTest::TearDown();
    }

    // A page with one line of large dark text on white, as base64 PNG.
    static std::string slide_png_base64() {
        // Renders the page with Pillow and a DejaVu font through the system Python; any failure
        // returns an empty string, which the test rejects.
        sidecar::SpawnOptions options;
        options.program = "/usr/bin/python3";
        options.args = {"-c",
                        "import base64, io, sys\n"
                        "from PIL import Image, ImageDraw, ImageFont\n"
                        "img = Image.new('RGB', (900, 220), 'white')\n"
                        "font = ImageFont.truetype('/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf', 72)\n"
                        "ImageDraw.Draw(img).text((40, 60), 'HELLO WORLD', fill=(20, 30, 160), font=font)\n"
                        "buf = io.BytesIO(); img.save(buf, 'PNG')\n"
                        "sys.stdout.write(base64.b64encode(buf.getvalue()).decode())\n"};
        auto output = sidecar::run_and_capture(options);
        // Both a failed launch and a non-zero exit count as failure.
        if (!output || !output->status.success()) return {};
        return output->stdout_bytes;
    }
};

TEST_F(RealSidecarTest, RecognisesAPageAndComesBackAfterItsSidecarIsKilled) {
    const std::string page = slide_png_base64();
    ASSERT_FALSE(page.empty());

    auto restarted = sidecar::restart_sidecar(*app);
    ASSERT_TRUE(restarted.has_value()) << restarted.error();
    EXPECT_EQ(sidecar::current_model_label(), "PP-OCRv5 mobile");
    EXPECT_EQ(sidecar::current_runtime_label(), "RapidOCR via ONNXRuntime");

    // Recognises the page and checks the answer's shape: status ok, a first page 900 wide, and an
    // erased background given as a PNG data URL.
    auto read_text = [&]() -> std::string {
        auto result = sidecar::local_ocr_recognize(app, page, "slide.png", std::nullopt);
        EXPECT_TRUE(result.has_value()) << result.error();
        if (!result) return {};
        const auto answer = nlohmann::json::parse(result->text);
        EXPECT_EQ(answer["status"], "ok");
        const auto& first = answer["pages"][0];
        EXPECT_EQ(first["width"], 900);
        EXPECT_THAT(first.value("erasedBackground", ""), ::testing::StartsWith("data:image/png;base64,"));
        std::string text;
        // The text is each line's content followed by a space, so a word split across lines can
        // still be found as a substring.
        for (const auto& line : first["lines"]) text += line["content"].get<std::string>() + " ";
        return text;
    };
    EXPECT_THAT(read_text(), ::testing::HasSubstr("HELLO"));

    const pid_t first = recorded_pid();
    ::kill(first, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return !process_alive(first); }));
    // Recognising again still succeeds, so the request path starts a new sidecar when the recorded
    // one has died, and a new pid is recorded.
    EXPECT_THAT(read_text(), ::testing::HasSubstr("WORLD"));
    EXPECT_NE(recorded_pid(), first);
}

} // namespace
} // namespace vornelda::testing
