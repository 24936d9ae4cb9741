#pragma once

#include <window_shell/app_handle.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>

// Where the engine keeps everything in the data folder D, and the readiness questions that decide
// whether a provisioning step can be skipped. Path operations create nothing and never fail;
// predicates only look (read files, run short Python checks) and turn every error into false.
// Each call asks the application for its folders again; only a file's verified digest is
// remembered (see verified_file_ready).
namespace vornelda::sidecar {

// The dependency tag written into manifests/ocr-deps.json.
inline constexpr std::string_view DEPENDENCY_TAG = "rapidocr-ppocrv5-onnx-20260501";
// The dependency tag written into manifests/paddle-deps.json.
inline constexpr std::string_view PADDLE_DEPENDENCY_TAG = "paddleocr-server-20260501";

// Python check programs, each run as `{interpreter} -c {program}`.
inline constexpr std::string_view VERSION_CHECK_PROGRAM =
    "import sys; raise SystemExit(0 if sys.version_info[:2] == (3, 12) else 1)";
inline constexpr std::string_view RAPID_IMPORT_CHECK_PROGRAM =
    "import rapidocr, onnxruntime, cv2, numpy, PIL; import sys; raise SystemExit(0 if sys.version_info[:2] == (3, 12) "
    "else 1)";
inline constexpr std::string_view PADDLE_IMPORT_CHECK_PROGRAM =
    "import paddleocr, paddle; import sys; raise SystemExit(0 if sys.version_info[:2] == (3, 12) else 1)";
inline constexpr std::string_view TORCH_IMPORT_CHECK_PROGRAM = "import torch";

// The managed runtime's version folder name.
inline constexpr std::string_view PYTHON_RUNTIME_VERSION_DIR = "3.12.13-20260414";

// RapidOCR ONNX models (folder models/ocr/rapid-ppocrv5-mobile) and their exact sizes.
inline constexpr std::string_view RAPID_MODEL_DIR_NAME = "rapid-ppocrv5-mobile";
inline constexpr std::string_view RAPID_DET_MODEL = "ch_PP-OCRv5_det_mobile.onnx";
inline constexpr std::uint64_t RAPID_DET_MODEL_SIZE = 4'819'576;
inline constexpr std::string_view RAPID_REC_MODEL = "ch_PP-OCRv5_rec_mobile.onnx";
inline constexpr std::uint64_t RAPID_REC_MODEL_SIZE = 16'631'306;
inline constexpr std::string_view RAPID_CLS_MODEL = "ch_PP-LCNet_x0_25_textline_ori_cls_mobile.onnx";
inline constexpr std::uint64_t RAPID_CLS_MODEL_SIZE = 1'018'508;

// PaddleOCR server model folders (in models/ocr) and the files that make one complete.
inline constexpr std::string_view PADDLE_DET_MODEL_DIR_NAME = "PP-OCRv5_server_det";
inline constexpr std::string_view PADDLE_REC_MODEL_DIR_NAME = "PP-OCRv5_server_rec";
inline constexpr std::string_view PADDLE_PARAMS_FILE = "inference.pdiparams";
inline constexpr std::string_view PADDLE_CONFIG_FILE = "inference.yml";

// The LaMa model.
inline constexpr std::string_view LAMA_MODEL_FILE = "big-lama.pt";
inline constexpr std::uint64_t LAMA_MODEL_SIZE = 205'669'692;

// ---- Path operations -------------------------------------------------------------------------

// D: the application's data folder, or "." when it cannot be resolved.
std::filesystem::path app_data_dir(const ws::AppHandle& app);
std::filesystem::path manifests_dir(const ws::AppHandle& app);                       // D/manifests
std::filesystem::path downloads_dir(const ws::AppHandle& app);                       // D/downloads
std::filesystem::path ocr_models_dir(const ws::AppHandle& app);                      // D/models/ocr
std::filesystem::path ocr_model_dir(const ws::AppHandle& app, std::string_view name); // D/models/ocr/name
// D/models/ocr/rapid-ppocrv5-mobile/name
std::filesystem::path rapid_model_path(const ws::AppHandle& app, std::string_view name);
std::filesystem::path lama_model_path(const ws::AppHandle& app);    // D/models/big-lama.pt
std::filesystem::path paddle_marker_path(const ws::AppHandle& app); // D/manifests/paddle-deps.json
std::filesystem::path python_runtime_dir(const ws::AppHandle& app); // D/python-runtime/3.12.13-20260414
std::filesystem::path managed_python_path(const ws::AppHandle& app); // .../3.12.13-20260414/bin/python3.12
std::filesystem::path venv_dir(const ws::AppHandle& app);           // D/ocr-venv
std::filesystem::path venv_python_path(const ws::AppHandle& app);   // D/ocr-venv/bin/python

// The sidecar folder: the first of {resource dir}/sidecar, {cwd}/sidecar, {cwd}/../sidecar that
// holds server.py; else the relative path "sidecar".
std::filesystem::path resolve_sidecar_dir(const ws::AppHandle& app);

// ---- Predicates ------------------------------------------------------------------------------

// True when `path` exists (following links; file or folder).
bool path_exists(const std::filesystem::path& path);

// `python -c VERSION_CHECK_PROGRAM` exits 0.
bool python_version_ok(const std::filesystem::path& python);
// `python -c RAPID_IMPORT_CHECK_PROGRAM` exits 0.
bool rapid_import_ok(const std::filesystem::path& python);

// `venv`/.setup-complete and .ocr-deps-complete exist, bin/python exists and passes the version
// and RapidOCR import checks, and manifests/ocr-deps.json beside `venv` contains DEPENDENCY_TAG.
bool is_venv_ready(const std::filesystem::path& venv);
// D/manifests/ocr-deps.json is UTF-8 text containing DEPENDENCY_TAG.
bool base_marker_ready(const ws::AppHandle& app);
// D/manifests/paddle-deps.json is UTF-8 text containing PADDLE_DEPENDENCY_TAG.
bool paddle_marker_ready(const ws::AppHandle& app);
// `path` exists and its size is exactly `size`.
bool model_file_ready(const std::filesystem::path& path, std::uint64_t size);
// `path` has exactly `size` bytes and, unless `sha256` (lower-case hex) is empty, that SHA-256. A
// file found to match is remembered by its size, modification time and identity, so that it is
// read whole only once; any change to it is checked afresh.
bool verified_file_ready(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256);
// The three RapidOCR models are in place with their exact sizes.
bool rapid_models_ready(const ws::AppHandle& app);
// D/models/ocr/name holds inference.pdiparams and inference.yml.
bool paddle_model_ready(const ws::AppHandle& app, std::string_view folder_name);
// D/models/big-lama.pt has exactly LAMA_MODEL_SIZE bytes and the SHA-256 of the LaMa download
// setting (verified_file_ready), and `python -c "import torch"` exits 0.
bool lama_ready(const ws::AppHandle& app, const std::filesystem::path& python);

} // namespace vornelda::sidecar
