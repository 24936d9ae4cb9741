#include "sidecar/process/child_process.hpp"
#include "sidecar/process/extract.hpp"

#include "support/fake_app.hpp"
#include "support/scripts.hpp"

#include <gtest/gtest.h>

namespace vornelda::sidecar {
namespace {

using testing::TempDir;

class ExtractArchive : public ::testing::Test {
protected:
    // Builds an archive of the folder `content` (its entries at the archive's top level).
    std::filesystem::path make_archive(const std::string& name, bool gzip) {
        auto archive = tmp.path() / name;
        std::vector<std::string> args = {gzip ? "-czf" : "-cf", archive.string(), "-C", content.string()};
        for (const auto& entry : std::filesystem::directory_iterator(content))
            args.push_back(entry.path().filename().string());
        EXPECT_TRUE(command_succeeds("/usr/bin/tar", args));
        return archive;
    }

    TempDir tmp;
    std::filesystem::path content = tmp.path() / "content";
};

TEST_F(ExtractArchive, MovesTheTopFolderIntoPlaceForBothCompressions) {
    testing::write_bytes(content / "python" / "bin" / "python3.12", "interpreter");
    testing::write_bytes(content / "stray.txt", "outside the top folder");
    for (bool gzip : {true, false}) {
        auto archive = make_archive(gzip ? "a.tar.gz" : "a.tar", gzip);
        auto destination = tmp.path() / (gzip ? "gz" : "plain") / "python-runtime" / "3.12.13-20260414";
        auto result = extract_archive(archive, "python", destination, gzip);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(testing::read_bytes(destination / "bin" / "python3.12"), "interpreter");
        EXPECT_FALSE(std::filesystem::exists(destination.parent_path() / ".extract-python"));
        EXPECT_FALSE(std::filesystem::exists(destination.parent_path() / "stray.txt"));
        EXPECT_TRUE(std::filesystem::exists(archive)) << "the archive is kept";
    }
}

TEST_F(ExtractArchive, ReplacesAnExistingDestinationAndClearsALeftoverStagingFolder) {
    testing::write_bytes(content / "PP-OCRv5_server_det_infer" / "inference.yml", "new");
    auto archive = make_archive("det.tar", false);
    auto destination = tmp.path() / "models" / "ocr" / "PP-OCRv5_server_det";
    testing::write_bytes(destination / "old-file", "old");
    auto staging = tmp.path() / "models" / "ocr" / ".extract-PP-OCRv5_server_det_infer";
    testing::write_bytes(staging / "PP-OCRv5_server_det_infer" / "leftover", "from an interrupted run");
    ASSERT_TRUE(extract_archive(archive, "PP-OCRv5_server_det_infer", destination, false).has_value());
    EXPECT_EQ(testing::read_bytes(destination / "inference.yml"), "new");
    EXPECT_FALSE(std::filesystem::exists(destination / "old-file"));
    EXPECT_FALSE(std::filesystem::exists(destination / "leftover"));
    EXPECT_FALSE(std::filesystem::exists(staging));
}

TEST_F(ExtractArchive, FailuresCarryTheirTexts) {
    testing::write_bytes(content / "other" / "file", "x");
    auto wrong_root = make_archive("wrong.tar.gz", true);
    auto plain = make_archive("plain.tar", false);
    auto corrupt = tmp.path() / "corrupt.tar.gz";
    testing::write_bytes(corrupt, "this is not an archive");
    auto destination = tmp.path() / "dest" / "python";
    testing::write_bytes(destination / "keep", "untouched");

    struct Case {
        std::filesystem::path archive;
        bool gzip;
        std::string expected;
    };
    const Case cases[] = {
        {wrong_root, true, "Archive " + wrong_root.string() + " did not contain expected root python"},
        {corrupt, true, "Failed to extract " + corrupt.string()},
        {plain, true, "Failed to extract " + plain.string()}, // "-xzf" on an uncompressed archive
        {tmp.path() / "missing.tar", false, "Failed to extract " + (tmp.path() / "missing.tar").string()},
    };
    for (const auto& c : cases) {
        auto result = extract_archive(c.archive, "python", destination, c.gzip);
        ASSERT_FALSE(result.has_value()) << c.archive;
        EXPECT_EQ(result.error(), c.expected);
        EXPECT_EQ(testing::read_bytes(destination / "keep"), "untouched");
    }

    auto root = extract_archive(wrong_root, "python", "/", true);
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error(), "Invalid destination /");

    testing::write_bytes(tmp.path() / "blocker", "a file where a folder is needed");
    auto blocked = extract_archive(wrong_root, "python", tmp.path() / "blocker" / "sub" / "python", true);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().starts_with("Failed to create " + (tmp.path() / "blocker" / "sub").string() + ": "))
        << blocked.error();
}

TEST(ExtractionStaging, NameReplacesSlashes) {
    EXPECT_EQ(extraction_staging_dir("/d", "python"), std::filesystem::path("/d/.extract-python"));
    EXPECT_EQ(extraction_staging_dir("/d", "a/b"), std::filesystem::path("/d/.extract-a-b"));
}

} // namespace
} // namespace vornelda::sidecar
