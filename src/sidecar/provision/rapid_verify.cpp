/*
 * Checks that a given Python interpreter can build a RapidOCR engine from the three installed
 * PP-OCRv5 models. It runs an embedded program with `-c` and passes the model paths through
 * environment variables. The child's exit status decides the result. On failure, failure_tail
 * takes standard error, or standard output when standard error is blank, and last_characters cuts
 * it to its final TAIL_CHARACTERS characters on a UTF-8 boundary for the error text.
 */
#include "sidecar/provision/rapid_verify.hpp"

#include "sidecar/process/child_process.hpp"
#include "sidecar/state/layout.hpp"
#include "sidecar/base/text.hpp"

#include <cstddef>
#include <string_view>

namespace vornelda::sidecar {
namespace {

// Constructs the engine exactly as the sidecar will, from the installed files, and nothing else.
// The paths come from the environment so that no path ever has to be quoted into program text.
constexpr std::string_view VERIFICATION_PROGRAM = R"(import os
from rapidocr import EngineType, LangDet, LangRec, ModelType, OCRVersion, RapidOCR

RapidOCR(
    params={
        "Global.model_root_dir": os.environ["VORNELDA_RAPID_MODEL_ROOT_DIR"],
        "Global.return_word_box": True,
        "Global.log_level": "warning",
        "Det.engine_type": EngineType.ONNXRUNTIME,
        "Det.lang_type": LangDet.CH,
        "Det.model_type": ModelType.MOBILE,
        "Det.ocr_version": OCRVersion.PPOCRV5,
        "Det.model_path": os.environ["VORNELDA_RAPID_DET_MODEL_PATH"],
        "Rec.engine_type": EngineType.ONNXRUNTIME,
        "Rec.lang_type": LangRec.CH,
        "Rec.model_type": ModelType.MOBILE,
        "Rec.ocr_version": OCRVersion.PPOCRV5,
        "Rec.model_path": os.environ["VORNELDA_RAPID_REC_MODEL_PATH"],
        "Cls.engine_type": EngineType.ONNXRUNTIME,
        "Cls.lang_type": LangDet.CH,
        "Cls.model_type": ModelType.MOBILE,
        "Cls.ocr_version": OCRVersion.PPOCRV5,
        "Cls.model_path": os.environ["VORNELDA_RAPID_CLS_MODEL_PATH"],
    }
)
)";

// Counted in UTF-8 code points, not bytes, so the tail can run longer than 1200 bytes.
constexpr std::size_t TAIL_CHARACTERS = 1200;

// The last `count` characters of valid UTF-8 text, cut on a character boundary.
std::string last_characters(std::string_view text, std::size_t count) {
    std::size_t start = text.size();
    std::size_t seen = 0;
    // Walks backward and counts each byte that is not a continuation byte (10xxxxxx) as one
    // character. It stops on a lead byte, so the cut never splits a character. Example: "aé" is
    // the bytes 'a', C3, A9 and count is 1; A9 is skipped, C3 makes seen 1, start is 1 and the
    // result is "é". Empty text or a count of 0 gives an empty string.
    while (start > 0 && seen < count) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++seen;
    }
    return std::string(text.substr(start));
}

std::string failure_tail(const CapturedOutput& output) {
    // `err` and `out` are declared in this scope because `text` is a view into one of them, and
    // they must outlive it until the return.
    std::string err = utf8_lossy(output.stderr_bytes);
    std::string_view text = trim_unicode_whitespace(err);
    std::string out;
    if (text.empty()) {
        out = utf8_lossy(output.stdout_bytes);
        text = trim_unicode_whitespace(out);
    }
    return last_characters(text, TAIL_CHARACTERS);
}

} // namespace

std::expected<void, std::string> verify_rapid_engine(ws::AppHandle& app, const std::filesystem::path& python) {
    SpawnOptions options;
    options.program = python;
    options.args = {"-c", std::string(VERIFICATION_PROGRAM)};
    options.stdin_mode = StdioMode::Null;
    // The root directory is the parent folder of the det model's installed path.
    options.env = {
        {"OC_DISABLE_DOT_ACCESS_WARNING", "1"},
        {"VORNELDA_RAPID_MODEL_ROOT_DIR", path_text(rapid_model_path(app, RAPID_DET_MODEL).parent_path())},
        {"VORNELDA_RAPID_DET_MODEL_PATH", path_text(rapid_model_path(app, RAPID_DET_MODEL))},
        {"VORNELDA_RAPID_REC_MODEL_PATH", path_text(rapid_model_path(app, RAPID_REC_MODEL))},
        {"VORNELDA_RAPID_CLS_MODEL_PATH", path_text(rapid_model_path(app, RAPID_CLS_MODEL))},
    };

    // An error here means the interpreter could not be started or waited on. A program that ran
    // and failed comes back as a non-success status instead.
    auto ran = run_and_capture(options);
    if (!ran) return std::unexpected("Failed to verify RapidOCR engine: " + ran.error());
    if (ran->status.success()) return {};
    return std::unexpected("RapidOCR engine verification failed using " + path_text(python) + ": " +
                           failure_tail(*ran));
}

} // namespace vornelda::sidecar
