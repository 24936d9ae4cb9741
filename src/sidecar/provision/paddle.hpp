#pragma once

#include <window_shell/app_handle.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// The OCR provider "paddle": the PaddleOCR and PaddlePaddle packages in the OCR environment, the
// two PP-OCRv5 server models in D/models/ocr, and proof that an engine can be built from them.
// Every call blocks its thread while child processes (pip, tar, Python) and downloads run. Runs
// over one data folder must not overlap; callers hold the provisioning lock.
namespace vornelda::sidecar {

// Builds a PaddleOCR pipeline from the two model folders named in its environment (which loads both
// models) and recognises nothing; run as `{V} -c PADDLE_VERIFICATION_PROGRAM`.
inline constexpr std::string_view PADDLE_VERIFICATION_PROGRAM = R"(
import os
from paddleocr import PaddleOCR
PaddleOCR(
    text_detection_model_dir=os.environ["VORNELDA_OCR_DET_MODEL_DIR"],
    text_recognition_model_dir=os.environ["VORNELDA_OCR_REC_MODEL_DIR"],
    use_doc_orientation_classify=False,
    use_doc_unwarping=False,
    use_textline_orientation=False,
    return_word_box=True,
    text_det_limit_side_len=960,
)
)";

// Packages, models, verification, in that order, with "setup-progress" records of the phases
// "paddle" and "models":
//   paddle 5 "Preparing PaddleOCR server engine..." (every call)
//   the package install (setup_paddle_deps), the models (ensure_paddle_models)
//   paddle 88 "Verifying PaddleOCR server engine...", paddle 100 "PaddleOCR server engine is ready".
// The first error ends the call unchanged. Sets no flag, label or status message.
std::expected<void, std::string> ensure_paddle_ready(ws::AppHandle& app, const std::filesystem::path& python);

// Returns at once (no record) when PaddleOCR imports with `python` and manifests/paddle-deps.json
// carries the dependency tag. Otherwise pip installs requirements-paddle.txt of the sidecar folder
// (or "paddleocr==3.5.0" "paddlepaddle==3.3.1") with records paddle 10, 11..43 (pip's lines), 45;
// checks the import again and writes paddle-deps.json
// {"python":V,"requirements":"paddle","version":"paddleocr-server-20260501"}.
// Errors: pip's "Failed to run {V}: {e}", "Failed waiting for {V}: {e}", "{V} failed: {lines}";
// "PaddleOCR dependency verification failed after install"; "Failed to create PaddleOCR manifest
// directory: {e}"; "Failed to write PaddleOCR dependency manifest: {e}".
std::expected<void, std::string> setup_paddle_deps(ws::AppHandle& app, const std::filesystem::path& python);

// When both model folders hold inference.pdiparams and inference.yml: one record models 100
// "PP-OCRv5 server models are ready". Otherwise both archives are downloaded (55-68, 70-83; each
// checked against its size and SHA-256 before it is kept) and unpacked into place (records 55, 69,
// 84), manifests/ocr-models.json {"det":…,"rec":…} is written and the "ready" record follows.
// Errors: a download's or an extraction's text unchanged; "PP-OCRv5 model files are incomplete
// after extraction"; "Failed to create model manifest directory: {e}"; "Failed to write OCR model
// manifest: {e}".
std::expected<void, std::string> ensure_paddle_models(ws::AppHandle& app);

// Runs the verification program with VORNELDA_OCR_DET_MODEL_DIR, VORNELDA_OCR_REC_MODEL_DIR and
// PADDLE_PDX_CACHE_HOME (D/paddlex-cache) added to the application's environment. Errors:
// "Failed to verify PaddleOCR engine: {e}" (cannot start or wait); "PaddleOCR verification
// failed: {tail}" where tail is the end of its standard error (see verification_error_tail).
std::expected<void, std::string> verify_paddle_engine(ws::AppHandle& app, const std::filesystem::path& python);

// The end of a failed program's standard error for an error text: the bytes decoded as UTF-8
// (ill-formed sequences become U+FFFD), then at most the last 1200 bytes of that text, starting
// at the first character boundary at or after 1200 bytes before its end; untrimmed.
std::string verification_error_tail(std::string_view stderr_bytes);

} // namespace vornelda::sidecar
