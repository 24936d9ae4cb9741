#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Values that a user or a test may change without rebuilding: compiled-in defaults that
// VORNELDA_* environment variables override. An unset or empty variable keeps the default.
//
// Environment overrides (for the README):
//   VORNELDA_LAUNCHER            program that opens files and folders (default /usr/bin/xdg-open)
//   VORNELDA_UPDATER_URL         the update feed's address (default: the build's feed)
//   VORNELDA_UPDATER_PUBKEY      the feed's minisign public key, Base64 of the key file (default:
//                                the build's key)
//   VORNELDA_UPDATER_MAX_SIZE    the largest update package downloaded, in bytes (default 1 GiB;
//                                a value that is not a positive number keeps the default)
//   For each download, {P}_URL, {P}_SIZE and {P}_SHA256 with {P} one of:
//     VORNELDA_PYTHON            managed CPython 3.12 runtime archive (.tar.gz)
//     VORNELDA_RAPID_DET         RapidOCR detection model (ch_PP-OCRv5_det_mobile.onnx)
//     VORNELDA_RAPID_REC         RapidOCR recognition model (ch_PP-OCRv5_rec_mobile.onnx)
//     VORNELDA_RAPID_CLS         RapidOCR orientation model (ch_PP-LCNet_x0_25_textline_ori_cls_mobile.onnx)
//     VORNELDA_PADDLE_DET        PaddleOCR server detection model archive (.tar)
//     VORNELDA_PADDLE_REC        PaddleOCR server recognition model archive (.tar)
//     VORNELDA_LAMA              LaMa inpainting model (big-lama.pt)
//   {P}_SIZE is the exact size in bytes (0 = no size check; a value that is not a number keeps the
//   default); {P}_SHA256 is the hex SHA-256 the file must have ("none" = no digest check);
//   {P}_MAX_SIZE is the most bytes a download may bring while its size check is off (a value that
//   is not a number above 0 keeps the default, DEFAULT_DOWNLOAD_MAX_SIZE).
namespace vornelda::settings {

// Program that opens a file or folder with its default application (VORNELDA_LAUNCHER).
std::string launcher_path();

// The update feed's address and its public key, over the values the build was made with.
std::string updater_feed_url(std::string_view built_in);
std::string updater_pubkey(std::string_view built_in);
// The largest update package the updater downloads, in bytes (VORNELDA_UPDATER_MAX_SIZE).
std::uint64_t updater_package_limit(std::uint64_t built_in);

// What a download may bring when its exact size is not known: well above any file the engine
// fetches (the largest, the LaMa model, is 196 MiB), far below what would fill a disk.
inline constexpr std::uint64_t DEFAULT_DOWNLOAD_MAX_SIZE = 256ull * 1024 * 1024;

// One file the engine downloads.
struct DownloadSetting {
    std::string url;
    std::uint64_t size = 0; // exact expected size in bytes; 0 = no size check
    std::string sha256;     // lower-case hex; empty = no digest check
    std::uint64_t max_size = DEFAULT_DOWNLOAD_MAX_SIZE; // the bound while there is no size check
};

DownloadSetting python_runtime_download();    // VORNELDA_PYTHON_*
DownloadSetting rapid_det_model_download();   // VORNELDA_RAPID_DET_*
DownloadSetting rapid_rec_model_download();   // VORNELDA_RAPID_REC_*
DownloadSetting rapid_cls_model_download();   // VORNELDA_RAPID_CLS_*
DownloadSetting paddle_det_archive_download(); // VORNELDA_PADDLE_DET_*
DownloadSetting paddle_rec_archive_download(); // VORNELDA_PADDLE_REC_*
DownloadSetting lama_model_download();        // VORNELDA_LAMA_*

// The runtime archive of the macOS build, kept for reference beside the Linux default.
inline constexpr std::string_view MACOS_PYTHON_RUNTIME_URL =
    "https://github.com/astral-sh/python-build-standalone/releases/download/20260414/"
    "cpython-3.12.13%2B20260414-x86_64-apple-darwin-install_only_stripped.tar.gz";
inline constexpr std::uint64_t MACOS_PYTHON_RUNTIME_SIZE = 17'651'819;
inline constexpr std::string_view MACOS_PYTHON_RUNTIME_SHA256 =
    "bf9e2eb4834272cae196e4a8473d48f15878114cedbc278fe53cd85ab28dc0ed";

} // namespace vornelda::settings
