/*
 * Puts the three RapidOCR ONNX models in place. ensure_rapid_models returns when they are already
 * ready. Otherwise it copies all three from the sidecar's bundled models folder, or downloads
 * every one when any bundled file fails its size check or the copies do not pass
 * rapid_models_ready. It then writes manifests/rapid-ocr-models.json and sends the ready record.
 * MODELS fixes the order and each model's progress percentages, and model_file_ready with each
 * expected size decides whether a file counts as complete.
 */
#include "sidecar/provision/rapid_models.hpp"

#include "sidecar/state/environment_checks.hpp"
#include "settings/settings.hpp"
#include "sidecar/net/download.hpp"
#include "sidecar/state/layout.hpp"
#include "sidecar/base/progress.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/base/whole_file.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <system_error>

namespace vornelda::sidecar {
namespace {

constexpr std::string_view PHASE = "models";
constexpr std::string_view READY_MESSAGE = "PP-OCRv5 ONNX models are ready";
constexpr std::string_view BUNDLED_MESSAGE = "Installing bundled PP-OCRv5 ONNX models...";

// One ONNX model: its file name, its expected byte size, its download source, and the percentages
// used while downloading it or copying its bundled copy.
struct RapidModel {
    std::string_view file_name;
    std::uint64_t size;
    settings::DownloadSetting (*source)();
    std::string_view download_message;
    std::uint8_t start_percent;
    std::uint8_t end_percent;
    // Percentage sent just before this model's bundled copy is made.
    std::uint8_t bundled_percent;
};

// Detection, recognition, orientation: the order of every copy, download and manifest entry.
constexpr std::array<RapidModel, 3> MODELS = {{
    {RAPID_DET_MODEL, RAPID_DET_MODEL_SIZE, settings::rapid_det_model_download,
     "Downloading PP-OCRv5 ONNX detection model...", 55, 62, 56},
    {RAPID_REC_MODEL, RAPID_REC_MODEL_SIZE, settings::rapid_rec_model_download,
     "Downloading PP-OCRv5 ONNX recognition model...", 63, 72, 63},
    {RAPID_CLS_MODEL, RAPID_CLS_MODEL_SIZE, settings::rapid_cls_model_download,
     "Downloading PP-OCRv5 ONNX orientation model...", 73, 75, 72},
}};

void emit_models_ready(ws::AppHandle& app) {
    emit_setup_event(app, PHASE, READY_MESSAGE, 100, "ready", std::nullopt, std::nullopt, std::nullopt);
}

std::string model_manifest(ws::AppHandle& app) {
    nlohmann::ordered_json manifest;
    manifest["det"] = path_text(rapid_model_path(app, RAPID_DET_MODEL));
    manifest["rec"] = path_text(rapid_model_path(app, RAPID_REC_MODEL));
    manifest["cls"] = path_text(rapid_model_path(app, RAPID_CLS_MODEL));
    return manifest.dump() + "\n";
}

} // namespace

std::filesystem::path bundled_rapid_model_path(ws::AppHandle& app, std::string_view file_name) {
    return resolve_sidecar_dir(app) / "models" / RAPID_MODEL_DIR_NAME / file_name;
}

std::expected<void, std::string> copy_bundled_rapid_model(ws::AppHandle& app, std::string_view file_name,
                                                          std::uint64_t expected_size) {
    const auto source = bundled_rapid_model_path(app, file_name);
    const auto destination = rapid_model_path(app, file_name);
    // A destination already at the expected size is kept, and the bundled file is not read.
    if (model_file_ready(destination, expected_size)) return {};
    if (!model_file_ready(source, expected_size))
        return std::unexpected("Bundled ONNX model is missing or incomplete: " + path_text(source));

    const auto folder = destination.parent_path();
    if (auto made = create_folder_all(folder); !made)
        return std::unexpected("Failed to create " + path_text(folder) + ": " + made.error());

    std::error_code ec;
    // symlink_status: a dangling link at the destination is "something there" too.
    if (std::filesystem::exists(std::filesystem::symlink_status(destination, ec))) {
        // copy_file with default options fails when the destination exists, so any leftover file
        // or link is removed first.
        std::filesystem::remove(destination, ec);
        if (ec) return std::unexpected("Failed to replace partial " + path_text(destination) + ": " + ec.message());
    }

    std::filesystem::copy_file(source, destination, ec);
    if (ec)
        return std::unexpected("Failed to install bundled ONNX model " + path_text(source) + " to " +
                               path_text(destination) + ": " + ec.message());

    // The copy is measured again against expected_size before it counts as installed.
    if (!model_file_ready(destination, expected_size))
        return std::unexpected("Bundled ONNX model copy is incomplete: " + path_text(destination));
    return {};
}

// Returns false when the bundled set is incomplete (nothing is copied then), otherwise the first
// copy error or rapid_models_ready after the copies.
std::expected<bool, std::string> copy_bundled_rapid_models(ws::AppHandle& app) {
    // All or nothing: one incomplete shipped copy sends every model down the download path.
    for (const auto& model : MODELS)
        if (!model_file_ready(bundled_rapid_model_path(app, model.file_name), model.size)) return false;

    for (const auto& model : MODELS) {
        emit_setup(app, PHASE, BUNDLED_MESSAGE, model.bundled_percent);
        if (auto copied = copy_bundled_rapid_model(app, model.file_name, model.size); !copied)
            return std::unexpected(copied.error());
    }
    // A false here after copying also sends every model down the download path in
    // ensure_rapid_models.
    return rapid_models_ready(app);
}

std::expected<void, std::string> write_rapid_model_manifest(ws::AppHandle& app) {
    const auto folder = manifests_dir(app);
    if (auto made = create_folder_all(folder); !made)
        return std::unexpected("Failed to create model manifest directory: " + made.error());
    if (auto written = write_whole_file(folder / "rapid-ocr-models.json", model_manifest(app)); !written)
        return std::unexpected("Failed to write RapidOCR model manifest: " + written.error());
    return {};
}

std::expected<void, std::string> ensure_rapid_models(ws::AppHandle& app) {
    const ProvisioningStep step;  // what the status remembered of the environment may change now
    if (rapid_models_ready(app)) {
        emit_models_ready(app);
        return {};
    }

    emit_setup(app, PHASE, "Preparing PP-OCRv5 ONNX models...", 55);

    auto bundled = copy_bundled_rapid_models(app);
    if (!bundled) return std::unexpected(bundled.error());
    // Every model is passed to the download step, including any already complete at its
    // destination.
    if (!*bundled) {
        for (const auto& model : MODELS) {
            if (auto fetched = download_file_with_progress(app, model.source(), rapid_model_path(app, model.file_name),
                                                           PHASE, model.download_message, model.start_percent,
                                                           model.end_percent);
                !fetched)
                return std::unexpected(fetched.error());
        }
        // Checked again because each download only covers its own file; the whole set must be
        // complete before the manifest names it.
        if (!rapid_models_ready(app))
            return std::unexpected(std::string("PP-OCRv5 ONNX model files are incomplete after download"));
    }

    // Reached after either path, so the manifest is written whether the models were copied or
    // downloaded.
    if (auto written = write_rapid_model_manifest(app); !written) return std::unexpected(written.error());
    emit_models_ready(app);
    return {};
}

} // namespace vornelda::sidecar
