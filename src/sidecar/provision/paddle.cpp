/*
 * Provisions the PaddleOCR provider in three steps that ensure_paddle_ready runs in order.
 * setup_paddle_deps pip-installs and checks the packages, then writes paddle-deps.json.
 * ensure_paddle_models downloads and unpacks the two server model archives listed in MODELS, then
 * writes ocr-models.json. verify_paddle_engine runs a Python program that builds the engine from
 * those folders. Each step stops at its first error, and progress goes out as setup records of the
 * phases "paddle" and "models".
 */
#include "sidecar/provision/paddle.hpp"

#include "sidecar/state/environment_checks.hpp"
#include "settings/settings.hpp"
#include "sidecar/base/progress.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/base/whole_file.hpp"
#include "sidecar/net/download.hpp"
#include "sidecar/process/child_process.hpp"
#include "sidecar/process/extract.hpp"
#include "sidecar/provision/pip_install.hpp"
#include "sidecar/state/layout.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>

namespace vornelda::sidecar {
namespace {

constexpr std::string_view PHASE = "paddle";
constexpr std::string_view MODELS_PHASE = "models";
constexpr std::string_view MODELS_READY = "PP-OCRv5 server models are ready";
constexpr std::size_t ERROR_TAIL_BYTES = 1200;

// One model archive: where it is stored, which top folder extract_archive must find in it, where
// that folder is installed, where it comes from, and the messages and percentages for its download
// and install.
struct ServerModel {
    std::string_view archive;    // file name in D/downloads
    std::string_view top;        // the archive's top folder
    std::string_view folder;     // destination in D/models/ocr
    settings::DownloadSetting (*source)();
    std::string_view download_message;
    std::uint8_t start_percent;
    std::uint8_t end_percent;
    std::string_view install_message;
    std::uint8_t install_percent;
};

// Detection, then recognition: the order of downloads, unpacking and manifest entries.
constexpr std::array<ServerModel, 2> MODELS = {{
    {"PP-OCRv5_server_det_infer.tar", "PP-OCRv5_server_det_infer", PADDLE_DET_MODEL_DIR_NAME,
     settings::paddle_det_archive_download, "Downloading PP-OCRv5 detection model...", 55, 68,
     "Installing PP-OCRv5 detection model...", 69},
    {"PP-OCRv5_server_rec_infer.tar", "PP-OCRv5_server_rec_infer", PADDLE_REC_MODEL_DIR_NAME,
     settings::paddle_rec_archive_download, "Downloading PP-OCRv5 recognition model...", 70, 83,
     "Installing PP-OCRv5 recognition model...", 84},
}};

bool import_ok(const std::filesystem::path& python) {
    return command_succeeds(python, {"-c", std::string(PADDLE_IMPORT_CHECK_PROGRAM)});
}

bool server_models_ready(ws::AppHandle& app) {
    // Both folders must be complete; if either is not, ensure_paddle_models refetches and replaces
    // both.
    return paddle_model_ready(app, PADDLE_DET_MODEL_DIR_NAME) && paddle_model_ready(app, PADDLE_REC_MODEL_DIR_NAME);
}

std::string dependency_manifest(const std::filesystem::path& python) {
    nlohmann::ordered_json manifest;
    manifest["python"] = path_text(python);
    manifest["requirements"] = "paddle";
    manifest["version"] = PADDLE_DEPENDENCY_TAG;
    return manifest.dump() + "\n";
}

std::string model_manifest(ws::AppHandle& app) {
    nlohmann::ordered_json manifest;
    manifest["det"] = path_text(ocr_model_dir(app, PADDLE_DET_MODEL_DIR_NAME));
    manifest["rec"] = path_text(ocr_model_dir(app, PADDLE_REC_MODEL_DIR_NAME));
    return manifest.dump() + "\n";
}

} // namespace

std::string verification_error_tail(std::string_view stderr_bytes) {
    const std::string text = utf8_lossy(stderr_bytes);
    if (text.size() <= ERROR_TAIL_BYTES) return text;
    // Moves the cut forward past UTF-8 continuation bytes (10xxxxxx) so the tail starts on a lead
    // byte. For example, a 1300-byte text is cut at 100; if bytes 100 and 101 continue a character
    // begun at 99, the tail starts at 102 and keeps 1198 bytes.
    std::size_t start = text.size() - ERROR_TAIL_BYTES;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return text.substr(start);
}

std::expected<void, std::string> setup_paddle_deps(ws::AppHandle& app, const std::filesystem::path& python) {
    const ProvisioningStep step;  // what the status remembered of the environment may change now
    // Both must hold: an importable install without a matching paddle-deps.json still reruns pip.
    if (import_ok(python) && paddle_marker_ready(app)) return {};

    // The pinned versions are used only when requirements-paddle.txt is absent from the sidecar
    // folder.
    const auto args = pip_install_arguments(app, "requirements-paddle.txt", {"paddleocr==3.5.0", "paddlepaddle==3.3.1"});
    if (auto installed = run_command_with_progress(app, PHASE, python, args, PIP_ENVIRONMENT, 10, 45,
                                                   "Installing PaddleOCR server engine...");
        !installed)
        return std::unexpected(installed.error());
    // A successful pip exit is not taken as proof; the import is tried again before the marker is
    // written.
    if (!import_ok(python))
        return std::unexpected(std::string("PaddleOCR dependency verification failed after install"));

    const auto folder = manifests_dir(app);
    if (auto made = create_folder_all(folder); !made)
        return std::unexpected("Failed to create PaddleOCR manifest directory: " + made.error());
    if (auto written = write_whole_file(paddle_marker_path(app), dependency_manifest(python)); !written)
        return std::unexpected("Failed to write PaddleOCR dependency manifest: " + written.error());
    return {};
}

std::expected<void, std::string> ensure_paddle_models(ws::AppHandle& app) {
    // Complete folders still send the ready record, so a successful call ends the models phase at
    // 100 on either path.
    if (server_models_ready(app)) {
        emit_setup_ready(app, MODELS_PHASE, MODELS_READY);
        return {};
    }

    // Both archives are fetched and both folders replaced, also when only one was incomplete.
    emit_setup(app, MODELS_PHASE, "Preparing PP-OCRv5 server models...", 55);
    // Each archive is downloaded and then unpacked before the next one starts. A failure on the
    // recognition model returns after the detection folder has already been replaced.
    for (const auto& model : MODELS) {
        const auto archive = downloads_dir(app) / model.archive;
        if (auto fetched = download_file_with_progress(app, model.source(), archive, MODELS_PHASE,
                                                       model.download_message, model.start_percent,
                                                       model.end_percent);
            !fetched)
            return std::unexpected(fetched.error());
        emit_setup(app, MODELS_PHASE, model.install_message, model.install_percent);
        // false selects plain tar -xf; extract_archive replaces the whole destination folder with
        // the archive's top folder.
        if (auto extracted = extract_archive(archive, model.top, ocr_model_dir(app, model.folder), false); !extracted)
            return std::unexpected(extracted.error());
    }
    // extract_archive only proves that the top folder exists, so the required model files are
    // checked here.
    if (!server_models_ready(app))
        return std::unexpected(std::string("PP-OCRv5 model files are incomplete after extraction"));

    const auto folder = manifests_dir(app);
    if (auto made = create_folder_all(folder); !made)
        return std::unexpected("Failed to create model manifest directory: " + made.error());
    if (auto written = write_whole_file(folder / "ocr-models.json", model_manifest(app)); !written)
        return std::unexpected("Failed to write OCR model manifest: " + written.error());
    emit_setup_ready(app, MODELS_PHASE, MODELS_READY);
    return {};
}

std::expected<void, std::string> verify_paddle_engine(ws::AppHandle& app, const std::filesystem::path& python) {
    SpawnOptions options;
    options.program = python;
    options.args = {"-c", std::string(PADDLE_VERIFICATION_PROGRAM)};
    options.stdin_mode = StdioMode::Null;
    // The model folders reach the program through os.environ, and the PaddleX cache is kept inside
    // the data folder.
    options.env = {
        {"VORNELDA_OCR_DET_MODEL_DIR", path_text(ocr_model_dir(app, PADDLE_DET_MODEL_DIR_NAME))},
        {"VORNELDA_OCR_REC_MODEL_DIR", path_text(ocr_model_dir(app, PADDLE_REC_MODEL_DIR_NAME))},
        {"PADDLE_PDX_CACHE_HOME", path_text(app_data_dir(app) / "paddlex-cache")},
    };
    auto ran = run_and_capture(options);
    if (!ran) return std::unexpected("Failed to verify PaddleOCR engine: " + ran.error());
    if (ran->status.success()) return {};
    // Only the tail of stderr goes into the text, at most 1200 bytes, however long the traceback.
    return std::unexpected("PaddleOCR verification failed: " + verification_error_tail(ran->stderr_bytes));
}

std::expected<void, std::string> ensure_paddle_ready(ws::AppHandle& app, const std::filesystem::path& python) {
    emit_setup(app, PHASE, "Preparing PaddleOCR server engine...", 5);
    // Each step's error is returned unchanged; the models and verification are skipped once the
    // dependencies fail.
    if (auto deps = setup_paddle_deps(app, python); !deps) return deps;
    if (auto models = ensure_paddle_models(app); !models) return models;
    emit_setup(app, PHASE, "Verifying PaddleOCR server engine...", 88);
    if (auto verified = verify_paddle_engine(app, python); !verified) return verified;
    emit_setup_ready(app, PHASE, "PaddleOCR server engine is ready");
    return {};
}

} // namespace vornelda::sidecar
