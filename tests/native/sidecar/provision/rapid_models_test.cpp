/*
 * Tests how ensure_rapid_models chooses, for each of the three ONNX models, between a copy already
 * installed in the data folder, a copy shipped under the sidecar resources, and a download from a
 * loopback file server. The fixture writes served and shipped copies of every model with different
 * seeds, so byte comparisons show where an installed file came from. It also sets each model's
 * URL, size and digest variables from the served copy. Tests read the requests the server saw, the
 * "setup-progress" records, the installed files, and the manifest that lists the three installed
 * paths.
 */
#include "sidecar/provision/rapid_models.hpp"

#include "sidecar/net/download.hpp"
#include "sidecar/state/layout.hpp"
#include "sidecar/state/state.hpp"
#include "provisioning_support.hpp"
#include "support/file_server.hpp"

#include <gtest/gtest.h>

namespace vornelda::sidecar {
namespace {

using namespace vornelda::testing;

// The first record of a run that has to copy or download is at 55, and READY at 100 is the last
// record of every successful run shown here.
const std::string PREPARING = "models 55 running Preparing PP-OCRv5 ONNX models...";
const std::string BUNDLED = "running Installing bundled PP-OCRv5 ONNX models...";
const std::string READY = "models 100 ready PP-OCRv5 ONNX models are ready";

// One model under test. It holds the file name, the exact size, the prefix of its _URL, _SIZE and
// _SHA256 variables, its download message, and the first and last percent of its download band.
struct Model {
    std::string_view file;
    std::uint64_t size;
    std::string env_prefix;
    std::string message;
    int start;
    int end;
};

// Order matters: downloads are expected in this order, and indexes 0, 1 and 2 are the det, rec and
// cls entries of the manifest. The bands 55-62, 63-72 and 73-75 follow one another.
const std::vector<Model> MODELS = {
    {RAPID_DET_MODEL, RAPID_DET_MODEL_SIZE, "VORNELDA_RAPID_DET", "Downloading PP-OCRv5 ONNX detection model...", 55, 62},
    {RAPID_REC_MODEL, RAPID_REC_MODEL_SIZE, "VORNELDA_RAPID_REC", "Downloading PP-OCRv5 ONNX recognition model...", 63,
     72},
    {RAPID_CLS_MODEL, RAPID_CLS_MODEL_SIZE, "VORNELDA_RAPID_CLS", "Downloading PP-OCRv5 ONNX orientation model...", 73,
     75},
};

class RapidModelsTest : public ::testing::Test {
public:
    RapidModelsTest() : app(tmp.path() / "app") {
        reset_engine_state_for_tests();
        sidecar = tmp.path() / "app" / "resources" / "sidecar";
        write_bytes(sidecar / "server.py", "# sidecar\n");
        for (std::size_t i = 0; i < MODELS.size(); ++i) {
            const auto& m = MODELS[i];
            // Served and shipped copies differ, so the test can tell where a file came from.
            write_payload(server.root() / m.file, m.size, 10 + i);
            write_payload(shipped_path(m), m.size, 20 + i);
            env.set(m.env_prefix + "_URL", server.url("/" + std::string(m.file)));
            env.set(m.env_prefix + "_SIZE", std::to_string(m.size));
            // The digest is always taken from the served copy; each shipped copy has the same size
            // but different bytes.
            env.set(m.env_prefix + "_SHA256", *sha256_file_hex(server.root() / m.file));
        }
    }

    fs::path shipped_path(const Model& m) const { return sidecar / "models" / "rapid-ppocrv5-mobile" / m.file; }
    fs::path installed_path(const Model& m) const { return rapid_model_path(app, m.file); }
    fs::path manifest_path() const { return app_data_dir(app) / "manifests" / "rapid-ocr-models.json"; }
    // The exact bytes of the manifest: keys det, rec and cls in that order, installed paths as
    // values, and a trailing newline.
    std::string expected_manifest() const {
        return "{\"det\":\"" + installed_path(MODELS[0]).string() + "\",\"rec\":\"" + installed_path(MODELS[1]).string() +
               "\",\"cls\":\"" + installed_path(MODELS[2]).string() + "\"}\n";
    }
    // Request paths in the order the server received them, showing which files were fetched and in
    // what sequence.
    std::vector<std::string> requested_paths() const {
        std::vector<std::string> out;
        for (auto& r : server.requests()) out.push_back(r.path);
        return out;
    }

    TempDir tmp;
    FakeApp app;
    ScopedEnv env;
    FileServer server;
    fs::path sidecar;
};

TEST_F(RapidModelsTest, DownloadsTheThreeModelsInOrderWithinTheirBands) {
    ASSERT_TRUE(server.started()) << server.error();
    // Without shipped copies, every model has to be downloaded.
    fs::remove_all(sidecar / "models");

    auto result = ensure_rapid_models(app);

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(requested_paths(), (std::vector<std::string>{"/ch_PP-OCRv5_det_mobile.onnx", "/ch_PP-OCRv5_rec_mobile.onnx",
                                                           "/ch_PP-LCNet_x0_25_textline_ori_cls_mobile.onnx"}));
    auto records = app.payloads("setup-progress");
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(describe_progress(records.front()), PREPARING);
    EXPECT_EQ(describe_progress(records.back()), READY);

    // Between them, each model's "downloading" records, in model order, inside its band: the
    // first at the band's start with nothing downloaded, the last at its end with the whole file.
    std::size_t next = 1;
    // Worked case: if each model sends k records, records holds 3k + 2 entries and next moves from
    // 1 to 3k + 1, the index of READY. The bound next + 1 < size keeps READY out of the last
    // model's run.
    for (const auto& m : MODELS) {
        SCOPED_TRACE(m.message);
        std::vector<nlohmann::json> mine;
        while (next + 1 < records.size()) {
            auto record = nlohmann::json::parse(records[next]);
            if (record["message"] != m.message) break;
            mine.push_back(record);
            ++next;
        }
        ASSERT_GE(mine.size(), 2u);
        // Each run starts at its band's start with 0 bytes and ends at its band's end with the
        // model's full size.
        EXPECT_EQ(mine.front()["percent"], m.start);
        EXPECT_EQ(mine.front()["bytes_downloaded"], 0);
        EXPECT_EQ(mine.back()["percent"], m.end);
        EXPECT_EQ(mine.back()["bytes_downloaded"], m.size);
        int last = m.start;
        for (auto& record : mine) {
            EXPECT_EQ(record["phase"], "models");
            EXPECT_EQ(record["state"], "downloading");
            EXPECT_EQ(record["bytes_total"], m.size);
            // Within a run, percent never falls and never leaves the band.
            EXPECT_GE(record["percent"].get<int>(), last);
            EXPECT_LE(record["percent"].get<int>(), m.end);
            last = record["percent"].get<int>();
        }
        // The installed bytes match the served copy, not the shipped one.
        EXPECT_EQ(read_bytes(installed_path(m)), read_bytes(server.root() / m.file));
    }
    EXPECT_EQ(next, records.size() - 1) << "unexpected records before the final one";
    EXPECT_EQ(read_bytes(manifest_path()), expected_manifest());
}

TEST_F(RapidModelsTest, CompleteShippedCopiesAreInstalledWithoutARequest) {
    auto result = ensure_rapid_models(app);

    ASSERT_TRUE(result.has_value()) << result.error();
    // Complete shipped copies are copied. There is one bundled record per model, at 56, 63 and 72,
    // with no download records and no request.
    EXPECT_EQ(progress_lines(app), (std::vector<std::string>{PREPARING, "models 56 " + BUNDLED, "models 63 " + BUNDLED,
                                                             "models 72 " + BUNDLED, READY}));
    for (const auto& m : MODELS) EXPECT_EQ(read_bytes(installed_path(m)), read_bytes(shipped_path(m))) << m.file;
    EXPECT_EQ(read_bytes(manifest_path()), expected_manifest());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(RapidModelsTest, InstalledModelsSendOneEventAndLeaveTheManifestAlone) {
    // Seed 30 matches neither the served nor the shipped bytes, so only the sizes can make these
    // files count as installed.
    for (const auto& m : MODELS) write_payload(installed_path(m), m.size, 30);
    write_bytes(manifest_path(), "left alone");

    auto result = ensure_rapid_models(app);

    ASSERT_TRUE(result.has_value()) << result.error();
    // Only READY is sent, and the existing manifest is not rewritten.
    EXPECT_EQ(progress_lines(app), std::vector<std::string>{READY});
    EXPECT_EQ(read_bytes(manifest_path()), "left alone");
    EXPECT_TRUE(server.requests().empty());
}

// Sizes are exact: one byte short anywhere sends that file down the repair path.
TEST_F(RapidModelsTest, AModelOneByteShortIsNeverTakenAsComplete) {
    ASSERT_TRUE(server.started()) << server.error();
    struct Case {
        const char* name;
        std::function<void(RapidModelsTest&)> prepare;
        std::vector<std::string> requests;
        std::string source; // "server" or "shipped": where the installed detection model comes from
        std::string error;  // empty: success
    };
    // First case: a short shipped detection model means no shipped copy is used and all three
    // models are downloaded, not just the faulty one.
    const std::vector<Case> cases = {
        {"shipped detection model a byte short: nothing is copied, all three are downloaded",
         [](RapidModelsTest& t) { write_payload(t.shipped_path(MODELS[0]), MODELS[0].size - 1, 20); },
         {"/ch_PP-OCRv5_det_mobile.onnx", "/ch_PP-OCRv5_rec_mobile.onnx",
          "/ch_PP-LCNet_x0_25_textline_ori_cls_mobile.onnx"},
         "server",
         ""},
        {"installed detection model a byte short beside complete shipped copies: replaced by the copy",
         [](RapidModelsTest& t) {
             for (const auto& m : MODELS) write_payload(t.installed_path(m), m.size, 40);
             // All three are installed at full size, then the detection model is rewritten one
             // byte short, so only that file is incomplete and no request is made.
             write_payload(t.installed_path(MODELS[0]), MODELS[0].size - 1, 40);
         },
         {},
         "shipped",
         ""},
        {"served recognition model a byte short: the download fails on its size",
         [](RapidModelsTest& t) {
             fs::remove_all(t.sidecar / "models");
             // The served recognition model is one byte short while its size setting keeps the
             // full size, so its download fails and the orientation model is never requested. The
             // numbers in the message are the model size minus one and the model size.
             write_payload(t.server.root() / MODELS[1].file, MODELS[1].size - 1, 11);
         },
         {"/ch_PP-OCRv5_det_mobile.onnx", "/ch_PP-OCRv5_rec_mobile.onnx"},
         "server",
         "Downloading PP-OCRv5 ONNX recognition model... has unexpected size: got 16631305, expected 16631306"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wiping the data folder removes installed models and the manifest. The served and shipped
        // copies are then rewritten, so each case starts from the fixture's state before prepare
        // changes it.
        fs::remove_all(app_data_dir(app));
        for (std::size_t i = 0; i < MODELS.size(); ++i) {
            write_payload(server.root() / MODELS[i].file, MODELS[i].size, 10 + i);
            write_payload(shipped_path(MODELS[i]), MODELS[i].size, 20 + i);
        }
        // Requests are cleared so that each case compares only its own requests.
        server.clear_requests();
        c.prepare(*this);

        auto result = ensure_rapid_models(app);

        EXPECT_EQ(requested_paths(), c.requests);
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_TRUE(rapid_models_ready(app));
            const auto& det = MODELS[0];
            EXPECT_EQ(read_bytes(installed_path(det)),
                      read_bytes(c.source == "server" ? server.root() / det.file : shipped_path(det)));
            EXPECT_EQ(read_bytes(manifest_path()), expected_manifest());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
            // On failure, the recognition model is not installed and no manifest is written.
            EXPECT_FALSE(fs::exists(installed_path(MODELS[1])));
            EXPECT_FALSE(fs::exists(manifest_path()));
        }
    }
}

TEST_F(RapidModelsTest, AShippedCopyIsRefusedWhenItIsIncomplete) {
    const auto& rec = MODELS[1];
    // One byte too long is refused as well: the shipped size must match exactly, not just reach
    // the minimum.
    write_payload(shipped_path(rec), rec.size + 1, 21);

    auto copied = copy_bundled_rapid_model(app, rec.file, rec.size);

    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error(), "Bundled ONNX model is missing or incomplete: " + shipped_path(rec).string());
    EXPECT_FALSE(fs::exists(installed_path(rec)));
}

} // namespace
} // namespace vornelda::sidecar

namespace vornelda::sidecar {
namespace {

TEST_F(RapidModelsTest, AManifestFolderThatCannotBeCreatedFailsAfterTheCopies) {
    // A plain file sits where the manifests folder belongs, so creating the folder fails.
    write_bytes(app_data_dir(app) / "manifests", "a file where the folder belongs");

    auto result = ensure_rapid_models(app);

    ASSERT_FALSE(result.has_value());
    // The error starts with the fixed prefix and carries a non-empty reason after it.
    EXPECT_EQ(result.error().rfind("Failed to create model manifest directory: ", 0), 0u) << result.error();
    EXPECT_GT(result.error().size(), std::string("Failed to create model manifest directory: ").size());
    // The copies were made before the failure, so the models count as ready. The last record is
    // the third bundled copy rather than READY.
    EXPECT_TRUE(rapid_models_ready(app));
    EXPECT_EQ(progress_lines(app).back(), "models 72 " + BUNDLED);
}

} // namespace
} // namespace vornelda::sidecar

namespace vornelda::sidecar {
namespace {

TEST_F(RapidModelsTest, AServedModelWithAnotherDigestNamesItsFileAndIsNotInstalled) {
    ASSERT_TRUE(server.started()) << server.error();
    fs::remove_all(sidecar / "models");
    const auto& rec = MODELS[1];
    // Only the recognition model's digest setting is wrong; the detection model, fetched first,
    // stays installed.
    const std::string wrong(64, 'f');
    env.set(rec.env_prefix + "_SHA256", wrong);

    auto result = ensure_rapid_models(app);

    ASSERT_FALSE(result.has_value());
    // Unlike the size error, this message names the file rather than the progress message.
    EXPECT_EQ(result.error(), "ch_PP-OCRv5_rec_mobile.onnx has unexpected SHA-256: got " +
                                  *sha256_file_hex(server.root() / rec.file) + ", expected " + wrong);
    EXPECT_TRUE(fs::exists(installed_path(MODELS[0])));
    EXPECT_FALSE(fs::exists(installed_path(rec)));
    // No partial download is left at the part path either.
    EXPECT_FALSE(fs::exists(download_part_path(installed_path(rec))));
    EXPECT_FALSE(fs::exists(manifest_path()));
}

} // namespace
} // namespace vornelda::sidecar

namespace vornelda::sidecar {
namespace {

// The download checks the size its setting gives; the installed set is judged by the models' own
// sizes. A setting that disagrees must not let a wrong file pass as installed.
TEST_F(RapidModelsTest, ModelsStillIncompleteAfterTheDownloadsFailWithoutAManifest) {
    ASSERT_TRUE(server.started()) << server.error();
    fs::remove_all(sidecar / "models");
    const auto& cls = MODELS[2];
    // The served orientation model and its size and digest settings agree at 1000 bytes, so its
    // download passes its own checks. The installed set, however, is judged against the model's
    // real size, so the final check fails.
    write_payload(server.root() / cls.file, 1000, 12);
    env.set(cls.env_prefix + "_SIZE", "1000");
    env.set(cls.env_prefix + "_SHA256", *sha256_file_hex(server.root() / cls.file));

    auto result = ensure_rapid_models(app);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "PP-OCRv5 ONNX model files are incomplete after download");
    // All three files were fetched before the final check failed.
    EXPECT_EQ(requested_paths().size(), 3u);
    EXPECT_FALSE(fs::exists(manifest_path()));
    // READY is never sent.
    EXPECT_NE(progress_lines(app).back(), READY);
}

} // namespace
} // namespace vornelda::sidecar
