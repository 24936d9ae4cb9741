/*
 * Builds the engine's paths under the application's data folder and answers readiness questions by
 * reading files and running short Python checks. Path functions only join components; each one
 * asks app_data_dir again, and that falls back to "." when the application gives no folder or
 * throws. The predicates turn every failure into false. Only verified_file_ready keeps state: a
 * map from path to the identity, size, mtime and digest of a file whose SHA-256 matched, guarded
 * by verified_mutex, so a large file is hashed once until it changes.
 */
#include "sidecar/state/layout.hpp"

#include "settings/settings.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/net/download.hpp"
#include "sidecar/process/child_process.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>

namespace vornelda::sidecar {
namespace {

// Reads the whole file. It gives false when the file cannot be opened, a read error occurs, the
// text is not valid UTF-8 or the tag is absent.
bool file_contains_tag(const std::filesystem::path& path, std::string_view tag) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return false;
    const std::string text = content.str();
    return is_valid_utf8(text) && text.find(tag) != std::string::npos;
}

// Runs the interpreter on every call, with no remembered outcome.
bool python_check(const std::filesystem::path& python, std::string_view program) {
    return command_succeeds(python, {"-c", std::string(program)});
}

// A file whose digest was found right, as it was then.
struct VerifiedFile {
    // Device and inode identify the file, so a replacement renamed into place is caught even when
    // its size and mtime happen to match.
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    std::string sha256;
};

// The modification time must match to the nanosecond, not just to the second.
bool unchanged(const VerifiedFile& known, const struct stat& now) {
    return known.device == now.st_dev && known.inode == now.st_ino && known.size == now.st_size &&
           known.modified.tv_sec == now.st_mtim.tv_sec && known.modified.tv_nsec == now.st_mtim.tv_nsec;
}

std::mutex verified_mutex;
std::map<std::string, VerifiedFile> verified_files; // by path

} // namespace

std::filesystem::path app_data_dir(const ws::AppHandle& app) {
    try {
        // An exception or an empty result both fall through to ".", which makes every derived path
        // relative to the working directory.
        if (auto dir = app.app_data_dir()) return *dir;
    } catch (...) {
    }
    return ".";
}

std::filesystem::path manifests_dir(const ws::AppHandle& app) { return app_data_dir(app) / "manifests"; }
std::filesystem::path downloads_dir(const ws::AppHandle& app) { return app_data_dir(app) / "downloads"; }
std::filesystem::path ocr_models_dir(const ws::AppHandle& app) { return app_data_dir(app) / "models" / "ocr"; }

std::filesystem::path ocr_model_dir(const ws::AppHandle& app, std::string_view name) {
    return ocr_models_dir(app) / name;
}

std::filesystem::path rapid_model_path(const ws::AppHandle& app, std::string_view name) {
    return ocr_models_dir(app) / RAPID_MODEL_DIR_NAME / name;
}

std::filesystem::path lama_model_path(const ws::AppHandle& app) {
    return app_data_dir(app) / "models" / LAMA_MODEL_FILE;
}

std::filesystem::path paddle_marker_path(const ws::AppHandle& app) { return manifests_dir(app) / "paddle-deps.json"; }

std::filesystem::path python_runtime_dir(const ws::AppHandle& app) {
    return app_data_dir(app) / "python-runtime" / PYTHON_RUNTIME_VERSION_DIR;
}

std::filesystem::path managed_python_path(const ws::AppHandle& app) {
    return python_runtime_dir(app) / "bin" / "python3.12";
}

std::filesystem::path venv_dir(const ws::AppHandle& app) { return app_data_dir(app) / "ocr-venv"; }
std::filesystem::path venv_python_path(const ws::AppHandle& app) { return venv_dir(app) / "bin" / "python"; }

std::filesystem::path resolve_sidecar_dir(const ws::AppHandle& app) {
    std::vector<std::filesystem::path> candidates;
    try {
        // A failing resource_dir is skipped; a failing current_path drops both working-directory
        // candidates.
        if (auto resources = app.resource_dir()) candidates.push_back(*resources / "sidecar");
    } catch (...) {
    }
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) {
        candidates.push_back(cwd / "sidecar");
        candidates.push_back(cwd / ".." / "sidecar");
    }
    for (const auto& candidate : candidates)
        if (path_exists(candidate / "server.py")) return candidate;
    // Returned even though no server.py was found there.
    return "sidecar";
}

// Follows links, so a dangling link counts as absent, as does any stat error.
bool path_exists(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool python_version_ok(const std::filesystem::path& python) { return python_check(python, VERSION_CHECK_PROGRAM); }
bool rapid_import_ok(const std::filesystem::path& python) { return python_check(python, RAPID_IMPORT_CHECK_PROGRAM); }

bool is_venv_ready(const std::filesystem::path& venv) {
    // The cheap marker and file checks come first, so Python is never started when one of them
    // already fails.
    if (!path_exists(venv / ".setup-complete")) return false;
    if (!path_exists(venv / ".ocr-deps-complete")) return false;
    const auto python = venv / "bin" / "python";
    if (!path_exists(python)) return false;
    if (!python_version_ok(python)) return false;
    if (!rapid_import_ok(python)) return false;
    const auto parent = venv.parent_path();
    // For D/ocr-venv the parent is D, giving D/manifests; a bare "ocr-venv" has an empty parent,
    // giving the relative "manifests".
    const auto manifests = parent.empty() ? std::filesystem::path("manifests") : parent / "manifests";
    return file_contains_tag(manifests / "ocr-deps.json", DEPENDENCY_TAG);
}

bool base_marker_ready(const ws::AppHandle& app) {
    return file_contains_tag(manifests_dir(app) / "ocr-deps.json", DEPENDENCY_TAG);
}

bool paddle_marker_ready(const ws::AppHandle& app) {
    return file_contains_tag(paddle_marker_path(app), PADDLE_DEPENDENCY_TAG);
}

// Only the size is compared; the content is never read.
bool model_file_ready(const std::filesystem::path& path, std::uint64_t size) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == size;
}

bool verified_file_ready(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256) {
    struct stat before;
    // A file of the wrong size is never hashed, and an empty sha256 makes the size the whole test.
    if (::stat(path.c_str(), &before) != 0 || static_cast<std::uint64_t>(before.st_size) != size) return false;
    if (sha256.empty()) return true;
    {
        std::lock_guard lock(verified_mutex);
        auto known = verified_files.find(path.native());
        // A remembered match counts only for the same expected digest and an unchanged stat, so a
        // new expected digest forces a rehash.
        if (known != verified_files.end() && known->second.sha256 == sha256 && unchanged(known->second, before))
            return true;
    }
    auto digest = sha256_file_hex(path);
    // A digest that cannot be computed counts as not ready.
    if (!digest || *digest != sha256) return false;
    // Remembered only as it was read: a file that changed meanwhile is checked again next time.
    const VerifiedFile verified{before.st_dev, before.st_ino, before.st_size, before.st_mtim, std::string(sha256)};
    struct stat after;
    // Gives false even though the digest matched, because the bytes that were hashed may not be
    // the file that is now on disk.
    if (::stat(path.c_str(), &after) != 0 || !unchanged(verified, after)) return false;
    std::lock_guard lock(verified_mutex);
    verified_files.insert_or_assign(path.native(), verified);
    return true;
}

bool rapid_models_ready(const ws::AppHandle& app) {
    // Short-circuits at the first model that is missing or has the wrong size.
    return model_file_ready(rapid_model_path(app, RAPID_DET_MODEL), RAPID_DET_MODEL_SIZE) &&
           model_file_ready(rapid_model_path(app, RAPID_REC_MODEL), RAPID_REC_MODEL_SIZE) &&
           model_file_ready(rapid_model_path(app, RAPID_CLS_MODEL), RAPID_CLS_MODEL_SIZE);
}

bool paddle_model_ready(const ws::AppHandle& app, std::string_view folder_name) {
    const auto dir = ocr_model_dir(app, folder_name);
    // Existence only: neither size nor content is checked.
    return path_exists(dir / PADDLE_PARAMS_FILE) && path_exists(dir / PADDLE_CONFIG_FILE);
}

bool lama_ready(const ws::AppHandle& app, const std::filesystem::path& python) {
    // The size alone would take a damaged or swapped model for the real one for ever, and the
    // file is a pickle that runs code when it is loaded.
    return verified_file_ready(lama_model_path(app), LAMA_MODEL_SIZE, settings::lama_model_download().sha256) &&
           python_check(python, TORCH_IMPORT_CHECK_PROGRAM);
}

} // namespace vornelda::sidecar
