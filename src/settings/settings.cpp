/*
 * Resolves settings from VORNELDA_* environment variables over compiled-in defaults. from_env
 * handles text, size_from_env whole unsigned decimal numbers and limit_from_env positive bounds.
 * download combines them for one file under a prefix P, reading P_URL, P_SIZE, P_SHA256 and
 * P_MAX_SIZE and normalizing the digest. Every getter reads the environment again on each call;
 * nothing is cached.
 */
#include "settings/settings.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>

namespace vornelda::settings {
namespace {

std::string from_env(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    // An empty value counts as unset: VORNELDA_LAUNCHER set to an empty string keeps the default
    // launcher.
    return (value != nullptr && *value != '\0') ? std::string(value) : std::string(fallback);
}

std::uint64_t size_from_env(const std::string& name, std::uint64_t fallback) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') return fallback;
    std::string_view text(value);
    std::uint64_t parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // from_chars into an unsigned type accepts digits only. "-5" and " 5" give errors, "12abc"
    // stops at 'a' so end falls short, "0x10" stops after the 0, and a value above 2^64−1 gives
    // result_out_of_range. Each of these keeps the fallback.
    if (ec != std::errc() || end != text.data() + text.size()) return fallback;
    return parsed;
}

// A limit on what a download may bring: no value turns it off, or a server could fill the disk.
std::uint64_t limit_from_env(const std::string& name, std::uint64_t fallback) {
    const std::uint64_t limit = size_from_env(name, fallback);
    // Zero comes back only for the text "0" or a zero fallback, and either way the fallback wins:
    // setting P_MAX_SIZE to "0" keeps 268,435,456 bytes.
    return limit > 0 ? limit : fallback;
}

DownloadSetting download(std::string_view prefix, std::string_view url, std::uint64_t size, std::string_view sha256) {
    std::string p(prefix);
    DownloadSetting setting;
    setting.url = from_env((p + "_URL").c_str(), url);
    setting.size = size_from_env(p + "_SIZE", size);
    setting.sha256 = from_env((p + "_SHA256").c_str(), sha256);
    // Every download shares the same fallback bound, DEFAULT_DOWNLOAD_MAX_SIZE, rather than a
    // value per file.
    setting.max_size = limit_from_env(p + "_MAX_SIZE", DEFAULT_DOWNLOAD_MAX_SIZE);
    // Lower-casing comes first, so an upper-case digest override still compares equal, and "NONE"
    // or "None" becomes "none" and is cleared on the next line.
    std::transform(setting.sha256.begin(), setting.sha256.end(), setting.sha256.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (setting.sha256 == "none") setting.sha256.clear();
    return setting;
}

constexpr std::string_view RAPID_MODEL_BASE = "https://www.modelscope.cn/models/RapidAI/RapidOCR/resolve/v3.8.0/onnx/PP-OCRv5/";
constexpr std::string_view PADDLE_MODEL_BASE =
    "https://paddle-model-ecology.bj.bcebos.com/paddlex/official_inference_model/paddle3.0.0/";

} // namespace

std::string launcher_path() { return from_env("VORNELDA_LAUNCHER", "/usr/bin/xdg-open"); }

std::string updater_feed_url(std::string_view built_in) { return from_env("VORNELDA_UPDATER_URL", built_in); }

std::string updater_pubkey(std::string_view built_in) { return from_env("VORNELDA_UPDATER_PUBKEY", built_in); }

// Unset, empty, non-numeric or zero values all keep built_in.
std::uint64_t updater_package_limit(std::uint64_t built_in) {
    return limit_from_env("VORNELDA_UPDATER_MAX_SIZE", built_in);
}

DownloadSetting python_runtime_download() {
    // The Linux archive's size is not pinned: its digest guards what it is, and the largest size a
    // download may bring (VORNELDA_PYTHON_MAX_SIZE) how much of it is fetched.
    return download("VORNELDA_PYTHON",
                    "https://github.com/astral-sh/python-build-standalone/releases/download/20260414/"
                    "cpython-3.12.13%2B20260414-x86_64-unknown-linux-gnu-install_only_stripped.tar.gz",
                    0, "3c3427e5628648478da2aa227472c350475a68bc58109f1b43849636a4aecb89");
}

DownloadSetting rapid_det_model_download() {
    // Each entry below pins a size and a digest on its own. Overriding only P_URL keeps both, so a
    // different file at the new address also needs its P_SIZE and P_SHA256 set.
    return download("VORNELDA_RAPID_DET", std::string(RAPID_MODEL_BASE) + "det/ch_PP-OCRv5_det_mobile.onnx", 4'819'576,
                    "4d97c44a20d30a81aad087d6a396b08f786c4635742afc391f6621f5c6ae78ae");
}

DownloadSetting rapid_rec_model_download() {
    return download("VORNELDA_RAPID_REC", std::string(RAPID_MODEL_BASE) + "rec/ch_PP-OCRv5_rec_mobile.onnx",
                    16'631'306, "5825fc7ebf84ae7a412be049820b4d86d77620f204a041697b0494669b1742c5");
}

DownloadSetting rapid_cls_model_download() {
    return download("VORNELDA_RAPID_CLS",
                    std::string(RAPID_MODEL_BASE) + "cls/ch_PP-LCNet_x0_25_textline_ori_cls_mobile.onnx", 1'018'508,
                    "54379ae5174d026780215fc748a7f31910dee36818e63d49e17dc598ecc82df7");
}

DownloadSetting paddle_det_archive_download() {
    // These archives pin 88,340,480 and 84,869,120 bytes exactly, so the max_size bound does not
    // apply to them unless P_SIZE is set to 0.
    return download("VORNELDA_PADDLE_DET", std::string(PADDLE_MODEL_BASE) + "PP-OCRv5_server_det_infer.tar",
                    88'340'480, "22a33e0ba6a21425ea4192da03bf4395c9a0c67902bd924b7328fc859073045d");
}

DownloadSetting paddle_rec_archive_download() {
    return download("VORNELDA_PADDLE_REC", std::string(PADDLE_MODEL_BASE) + "PP-OCRv5_server_rec_infer.tar",
                    84'869'120, "d99be2ffd348943ab52876179168be4fb5b14f5f0812f2ae4c76d89ec2ea750a");
}

DownloadSetting lama_model_download() {
    // big-lama.pt is a pickle that runs code when it is loaded: never without its digest. (The
    // publisher lists its MD5 as e3aa4aaa15225a33ec84f9f4bc47e500.)
    return download("VORNELDA_LAMA", "https://github.com/Sanster/models/releases/download/add_big_lama/big-lama.pt",
                    205'669'692, "344c77bbcb158f17dd143070d1e789f38a66c04202311ae3a258ef66667a9ea9");
}

} // namespace vornelda::settings
