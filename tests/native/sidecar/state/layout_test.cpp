/*
 * Checks the data-folder layout functions and the readiness predicates built on them. Covered are
 * pure path computation below the app data folder and its fallback, the search order for the
 * sidecar folder, exact-size model files, PaddleOCR model folders, the LaMa model with its digest
 * and torch check, the remembered digest check, and Python environment readiness. Fake
 * interpreters written by write_check_python answer each check program with a chosen exit status,
 * so readiness can be steered without a real Python.
 */
#include "sidecar/state/layout.hpp"

#include "sidecar/net/download.hpp"

#include "support/fake_app.hpp"
#include "support/scripts.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace vornelda::sidecar {
namespace {

using testing::FakeApp;
using testing::TempDir;

// The exact program texts passed to the interpreter; write_check_python keys its exit statuses on
// them.
const std::string VERSION(VERSION_CHECK_PROGRAM);
const std::string RAPID(RAPID_IMPORT_CHECK_PROGRAM);
const std::string TORCH(TORCH_IMPORT_CHECK_PROGRAM);

// Runs a test body with the process's current folder set to `dir`.
class CurrentDir {
public:
    // Saves the old folder before switching, so the destructor can restore it even when an
    // assertion ends the test early.
    explicit CurrentDir(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~CurrentDir() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

TEST(Layout, PathsBelowTheDataFolder) {
    TempDir tmp;
    FakeApp app(tmp.path());
    // FakeApp puts its data folder at data below the temporary path.
    const auto d = tmp.path() / "data";
    const std::pair<std::filesystem::path, std::filesystem::path> cases[] = {
        {app_data_dir(app), d},
        {manifests_dir(app), d / "manifests"},
        {downloads_dir(app), d / "downloads"},
        {ocr_models_dir(app), d / "models/ocr"},
        {ocr_model_dir(app, "PP-OCRv5_server_det"), d / "models/ocr/PP-OCRv5_server_det"},
        {rapid_model_path(app, RAPID_DET_MODEL), d / "models/ocr/rapid-ppocrv5-mobile/ch_PP-OCRv5_det_mobile.onnx"},
        {lama_model_path(app), d / "models/big-lama.pt"},
        {paddle_marker_path(app), d / "manifests/paddle-deps.json"},
        {python_runtime_dir(app), d / "python-runtime/3.12.13-20260414"},
        {managed_python_path(app), d / "python-runtime/3.12.13-20260414/bin/python3.12"},
        {venv_dir(app), d / "ocr-venv"},
        {venv_python_path(app), d / "ocr-venv/bin/python"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
    // Every case above only computes a path; nothing may be created.
    EXPECT_FALSE(std::filesystem::exists(d)) << "path operations create nothing";
}

TEST(Layout, UnresolvableDataFolderBecomesTheCurrentFolder) {
    TempDir tmp;
    FakeApp app(tmp.path());
    // When the data folder can't be resolved the layout falls back to ".", and derived paths
    // follow it, e.g. ./manifests.
    app.fail_data_dir("no home");
    EXPECT_EQ(app_data_dir(app), std::filesystem::path("."));
    EXPECT_EQ(manifests_dir(app), std::filesystem::path("./manifests"));
}

TEST(Layout, SidecarFolderIsTheFirstCandidateHoldingServerPy) {
    TempDir tmp;
    FakeApp app(tmp.path());
    const auto resources = tmp.path() / "resources";
    const auto cwd = tmp.path() / "work" / "cwd";
    std::filesystem::create_directories(cwd);
    CurrentDir in(cwd);

    // Search order, highest first: resources/sidecar, then the current folder's sidecar, then
    // ../sidecar. With no candidate holding server.py, the bare relative path sidecar is returned.
    EXPECT_EQ(resolve_sidecar_dir(app), std::filesystem::path("sidecar")) << "no candidate";

    testing::write_bytes(tmp.path() / "work" / "sidecar" / "server.py", "");
    EXPECT_EQ(resolve_sidecar_dir(app), cwd / ".." / "sidecar");

    testing::write_bytes(cwd / "sidecar" / "server.py", "");
    EXPECT_EQ(resolve_sidecar_dir(app), cwd / "sidecar");

    std::filesystem::create_directories(resources / "sidecar");
    // An empty resources/sidecar folder is skipped; only server.py makes a candidate count.
    EXPECT_EQ(resolve_sidecar_dir(app), cwd / "sidecar") << "a folder without server.py does not count";
    testing::write_bytes(resources / "sidecar" / "server.py", "");
    EXPECT_EQ(resolve_sidecar_dir(app), resources / "sidecar");
}

TEST(Layout, ModelFilesNeedTheirExactSize) {
    TempDir tmp;
    FakeApp app(tmp.path());
    auto install = [&](std::uint64_t det, std::uint64_t rec, std::uint64_t cls) {
        testing::write_file_of_size(rapid_model_path(app, RAPID_DET_MODEL), det);
        testing::write_file_of_size(rapid_model_path(app, RAPID_REC_MODEL), rec);
        testing::write_file_of_size(rapid_model_path(app, RAPID_CLS_MODEL), cls);
    };
    install(RAPID_DET_MODEL_SIZE, RAPID_REC_MODEL_SIZE, RAPID_CLS_MODEL_SIZE);
    EXPECT_TRUE(rapid_models_ready(app));
    // Each model must match its size exactly: one byte short or one byte over fails.
    install(RAPID_DET_MODEL_SIZE, RAPID_REC_MODEL_SIZE - 1, RAPID_CLS_MODEL_SIZE);
    EXPECT_FALSE(rapid_models_ready(app));
    install(RAPID_DET_MODEL_SIZE, RAPID_REC_MODEL_SIZE, RAPID_CLS_MODEL_SIZE + 1);
    EXPECT_FALSE(rapid_models_ready(app));

    // Present only as a part file.
    install(RAPID_DET_MODEL_SIZE, RAPID_REC_MODEL_SIZE, RAPID_CLS_MODEL_SIZE);
    const auto det = rapid_model_path(app, RAPID_DET_MODEL);
    // A file renamed to its .download part name doesn't count as the model.
    std::filesystem::rename(det, det.parent_path() / "ch_PP-OCRv5_det_mobile.download");
    EXPECT_FALSE(rapid_models_ready(app));

    // Size 0 still needs the file to exist: a missing path fails and an empty file passes.
    EXPECT_FALSE(model_file_ready(tmp.path() / "missing", 0));
    testing::write_bytes(tmp.path() / "empty", "");
    EXPECT_TRUE(model_file_ready(tmp.path() / "empty", 0));
}

TEST(Layout, PaddleModelFolderNeedsBothFiles) {
    TempDir tmp;
    FakeApp app(tmp.path());
    const auto dir = ocr_model_dir(app, PADDLE_DET_MODEL_DIR_NAME);
    // Both inference.yml and inference.pdiparams must exist; either one alone fails.
    testing::write_bytes(dir / "inference.yml", "");
    EXPECT_FALSE(paddle_model_ready(app, PADDLE_DET_MODEL_DIR_NAME));
    testing::write_bytes(dir / "inference.pdiparams", "");
    EXPECT_TRUE(paddle_model_ready(app, PADDLE_DET_MODEL_DIR_NAME));
    std::filesystem::remove(dir / "inference.yml");
    EXPECT_FALSE(paddle_model_ready(app, PADDLE_DET_MODEL_DIR_NAME));
}

TEST(Layout, LamaNeedsTheModelSizeItsDigestAndTorch) {
    TempDir tmp;
    FakeApp app(tmp.path());
    const auto python = tmp.path() / "python";
    // The torch import check passes from the start, so the failures below come from the model
    // file.
    testing::write_check_python(python, {{TORCH, 0}});
    EXPECT_FALSE(lama_ready(app, python));
    // The model's size with bytes of its own: the published digest says it is not the model.
    testing::write_file_of_size(lama_model_path(app), LAMA_MODEL_SIZE);
    EXPECT_FALSE(lama_ready(app, python));
    ::setenv("VORNELDA_LAMA_SHA256", sha256_file_hex(lama_model_path(app))->c_str(), 1);
    EXPECT_TRUE(lama_ready(app, python));
    // With the right file in place, a failing torch import check (status 1) is enough to fail.
    testing::write_check_python(python, {{TORCH, 1}});
    EXPECT_FALSE(lama_ready(app, python));
    testing::write_check_python(python, {{TORCH, 0}});
    testing::write_file_of_size(lama_model_path(app), LAMA_MODEL_SIZE - 1);
    EXPECT_FALSE(lama_ready(app, python));
    ::unsetenv("VORNELDA_LAMA_SHA256");
}

TEST(Layout, AVerifiedFileIsRememberedOnlyAsItWas) {
    TempDir tmp;
    const auto path = tmp.path() / "model.bin";
    testing::write_bytes(path, "model bytes");
    // "model bytes" is 11 bytes, so 11 is its exact size and 12 fails. other is a well-formed
    // 64-character hex digest that doesn't match.
    const std::string good = *sha256_file_hex(path);
    const std::string other(64, 'a');

    EXPECT_TRUE(verified_file_ready(path, 11, good));
    EXPECT_FALSE(verified_file_ready(path, 11, other)) << "remembered for the digest it was checked against";
    EXPECT_FALSE(verified_file_ready(path, 12, good));
    // An empty digest skips hashing, and only the size is compared.
    EXPECT_TRUE(verified_file_ready(path, 11, "")) << "no digest pinned: the size decides";

    // Damaged in place, same size: no longer the verified file.
    const auto verified_at = std::filesystem::last_write_time(path);
    testing::write_bytes(path, "MODEL BYTES");
    // The write time is moved past the verified one so the rewrite is seen as a change. The new
    // bytes then match only their own digest.
    std::filesystem::last_write_time(path, verified_at + std::chrono::seconds(1));
    EXPECT_FALSE(verified_file_ready(path, 11, good));
    EXPECT_TRUE(verified_file_ready(path, 11, *sha256_file_hex(path)));

    // Replaced by another file of that size, then by the right bytes again.
    std::filesystem::remove(path);
    // Removed and rewritten at the same size: a one-letter difference fails, and the original
    // bytes pass again.
    testing::write_bytes(path, "model bytez");
    EXPECT_FALSE(verified_file_ready(path, 11, good));
    testing::write_bytes(path, "model bytes");
    EXPECT_TRUE(verified_file_ready(path, 11, good));
}

class VenvReady : public ::testing::Test {
protected:
    // A complete environment whose interpreter answers the two checks with the given statuses.
    void build(int version_status, int import_status, std::string manifest) {
        testing::write_bytes(venv / ".setup-complete", "1");
        testing::write_bytes(venv / ".ocr-deps-complete", "1");
        testing::write_check_python(venv / "bin" / "python", {{VERSION, version_status}, {RAPID, import_status}});
        testing::write_bytes(tmp.path() / "data" / "manifests" / "ocr-deps.json", manifest);
    }
    TempDir tmp;
    FakeApp app{tmp.path()};
    std::filesystem::path venv = tmp.path() / "data" / "ocr-venv";
    // The version tag in this manifest is what the readiness checks look for.
    const std::string good_manifest =
        R"({"python":"/x/ocr-venv/bin/python","requirements":"base","version":"rapidocr-ppocrv5-onnx-20260501"})"
        "\n";
};

TEST_F(VenvReady, CompleteEnvironmentIsReady) {
    build(0, 0, good_manifest);
    EXPECT_TRUE(is_venv_ready(venv));
    EXPECT_TRUE(base_marker_ready(app));
}

TEST_F(VenvReady, EachMissingPieceMakesItNotReady) {
    struct Case {
        std::string name;
        std::function<void()> spoil;
        bool base_marker;
    };
    // Each case spoils one piece of a complete build. base_marker records whether
    // base_marker_ready should still hold; it fails only for the cases that touch the manifest.
    const Case cases[] = {
        {"no .setup-complete", [&] { std::filesystem::remove(venv / ".setup-complete"); }, true},
        {"no .ocr-deps-complete", [&] { std::filesystem::remove(venv / ".ocr-deps-complete"); }, true},
        {"no interpreter", [&] { std::filesystem::remove(venv / "bin" / "python"); }, true},
        {"not Python 3.12", [&] { build(1, 0, good_manifest); }, true},
        {"packages missing", [&] { build(0, 1, good_manifest); }, true},
        {"no ocr-deps.json", [&] { std::filesystem::remove(tmp.path() / "data" / "manifests" / "ocr-deps.json"); },
         false},
        {"older tag", [&] { build(0, 0, R"({"version":"rapidocr-ppocrv5-onnx-20250101"})"); }, false},
        {"not UTF-8", [&] { build(0, 0, "\xff rapidocr-ppocrv5-onnx-20260501"); }, false},
    };
    // Rebuilding first undoes the previous case's damage, so each case reports exactly one missing
    // piece. A manifest that isn't valid UTF-8 fails even though it holds the right tag.
    for (const auto& c : cases) {
        build(0, 0, good_manifest);
        c.spoil();
        EXPECT_FALSE(is_venv_ready(venv)) << c.name;
        EXPECT_EQ(base_marker_ready(app), c.base_marker) << c.name;
    }
}

TEST_F(VenvReady, TagAnywhereInTheManifestCounts) {
    // The manifest need not be JSON: containing the tag text is enough.
    build(0, 0, "not json at all, but mentions rapidocr-ppocrv5-onnx-20260501 somewhere");
    EXPECT_TRUE(is_venv_ready(venv));
    EXPECT_TRUE(base_marker_ready(app));
}

TEST_F(VenvReady, MarkerContentsAreNotRead) {
    build(0, 0, good_manifest);
    testing::write_bytes(venv / ".setup-complete", "");
    std::filesystem::remove(venv / ".ocr-deps-complete");
    // Only existence is checked: an empty marker and a folder in a marker's place both pass.
    std::filesystem::create_directories(venv / ".ocr-deps-complete"); // a folder counts as existing
    EXPECT_TRUE(is_venv_ready(venv));
}

} // namespace
} // namespace vornelda::sidecar
