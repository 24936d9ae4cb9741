/*
 * Tests extract_archive and extraction_staging_dir. The fixture builds tar archives with the
 * system tar from a content folder and hands extract_archive the archive, the expected top folder,
 * a destination and the gzip flag. On success the top folder's contents become the destination,
 * the staging folder ".extract-{top}" beside it is gone and the archive is kept. On failure an
 * existing destination is left as it was, and the returned text is compared exactly. UnsafeArchive
 * builds archives with Python's tarfile and checks that one member or link leading outside refuses
 * the whole archive, leaving nothing at the destination and no staging folder.
 */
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
        // Each entry of content is listed by name, so entries sit at the archive's top level
        // rather than under "content/".
        std::vector<std::string> args = {gzip ? "-czf" : "-cf", archive.string(), "-C", content.string()};
        for (const auto& entry : std::filesystem::directory_iterator(content))
            args.push_back(entry.path().filename().string());
        // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(command_succeeds("/usr/bin/tar", args));
        return archive;
    }

    TempDir tmp;
    std::filesystem::path content = tmp.path() / "content";
};

TEST_F(ExtractArchive, MovesTheTopFolderIntoPlaceForBothCompressions) {
    // stray.txt sits beside the top folder inside the archive; the test expects it to be dropped.
    testing::write_bytes(content / "python" / "bin" / "python3.12", "interpreter");
    testing::write_bytes(content / "stray.txt", "outside the top folder");
    for (bool gzip : {true, false}) {
        auto archive = make_archive(gzip ? "a.tar.gz" : "a.tar", gzip);
        // None of the destination's parent folders exist yet, so the call is expected to create
        // them.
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
    // A staging folder left over from an interrupted run already holds a file.
    auto staging = tmp.path() / "models" / "ocr" / ".extract-PP-OCRv5_server_det_infer";
    testing::write_bytes(staging / "PP-OCRv5_server_det_infer" / "leftover", "from an interrupted run");
    // The call succeeds despite the leftover. The destination is replaced as a whole, so old-file
    // is gone, and the leftover file is not carried in.
    ASSERT_TRUE(extract_archive(archive, "PP-OCRv5_server_det_infer", destination, false).has_value());
    EXPECT_EQ(testing::read_bytes(destination / "inference.yml"), "new");
    EXPECT_FALSE(std::filesystem::exists(destination / "old-file"));
    EXPECT_FALSE(std::filesystem::exists(destination / "leftover"));
    EXPECT_FALSE(std::filesystem::exists(staging));
}

TEST_F(ExtractArchive, FailuresCarryTheirTexts) {
    // content holds only "other", so archives built from it lack the expected "python" root.
    testing::write_bytes(content / "other" / "file", "x");
    auto wrong_root = make_archive("wrong.tar.gz", true);
    auto plain = make_archive("plain.tar", false);
    auto corrupt = tmp.path() / "corrupt.tar.gz";
    testing::write_bytes(corrupt, "this is not an archive");
    auto destination = tmp.path() / "dest" / "python";
    // Each failing case below must leave this pre-existing file in place.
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

    // "/" as the destination is refused with its own text before any extraction.
    auto root = extract_archive(wrong_root, "python", "/", true);
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error(), "Invalid destination /");

    testing::write_bytes(tmp.path() / "blocker", "a file where a folder is needed");
    // A regular file stands where a parent folder must be created. Only the prefix is compared,
    // since the system text after ": " may vary.
    auto blocked = extract_archive(wrong_root, "python", tmp.path() / "blocker" / "sub" / "python", true);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().starts_with("Failed to create " + (tmp.path() / "blocker" / "sub").string() + ": "))
        << blocked.error();
}

// Archives whose members would land outside the folder they are unpacked into. Built with
// Python's tarfile, which writes any name and link it is given, as a hostile archive would.
class UnsafeArchive : public ExtractArchive {
protected:
    // `members`: JSON list of [name, kind, link target] with kind "file", "dir" or "symlink".
    std::filesystem::path make_raw_archive(const std::string& name, const std::string& members) {
        // Members of kind "file" are written as one byte "x"; directories and links have no data.
        auto archive = tmp.path() / name;
        const std::string script = R"(import io, json, sys, tarfile
with tarfile.open(sys.argv[1], "w") as t:
    for name, kind, target in json.loads(sys.argv[2]):
        info = tarfile.TarInfo(name)
        if kind == "dir":
            info.type = tarfile.DIRTYPE
            t.addfile(info)
        elif kind == "symlink":
            info.type = tarfile.SYMTYPE
            info.linkname = target
            t.addfile(info)
        else:
            info.size = 1
            t.addfile(info, io.BytesIO(b"x"))
)";
        EXPECT_TRUE(command_succeeds("/usr/bin/python3", {"-c", script, archive.string(), members}));
        return archive;
    }
};

TEST_F(UnsafeArchive, AMemberOrLinkLeadingOutsideRefusesTheWholeArchive) {
    const std::string top = "PP-OCRv5_server_det_infer";
    const std::string file = R"([")" + top + R"(/inference.yml", "file", ""])";
    struct Case {
        std::string label;
        std::string members;
        std::string expected_end; // the error after "Archive {archive} "
    };
    // In the last case, a/b/up resolves to the top folder itself. Followed through that link, out
    // climbs three levels above the top folder, although a/b/up/../../.. read only as text would
    // land back at the top folder.
    const Case cases[] = {
        {"absolute name", "[" + file + R"(, ["/tmp/vornelda-escape/evil", "file", ""]])",
         "has a member outside its folder: /tmp/vornelda-escape/evil"},
        {"climbing name", "[" + file + R"(, [")" + top + R"(/../../evil", "file", ""]])",
         "has a member outside its folder: " + top + "/../../evil"},
        {"relative link out", "[" + file + R"(, [")" + top + R"(/inference.pdiparams", "symlink", "../../secret"]])",
         "has a link pointing outside its folder: " + top + "/inference.pdiparams -> ../../secret"},
        {"absolute link", "[" + file + R"(, [")" + top + R"(/inference.pdiparams", "symlink", "/etc/passwd"]])",
         "has a link pointing outside its folder: " + top + "/inference.pdiparams -> /etc/passwd"},
        {"top folder is a link", R"([[")" + top + R"(", "symlink", "/etc"]])",
         "has a link pointing outside its folder: " + top + " -> /etc"},
        // Each part looks harmless on its own; followed through the first link, the second
        // leaves the folder.
        {"link through a link", "[" + file + R"(, [")" + top + R"(/a/b", "dir", ""], [")" + top +
             R"(/a/b/up", "symlink", "../.."], [")" + top + R"(/out", "symlink", "a/b/up/../../.."]])",
         "has a link pointing outside its folder: " + top + "/out -> a/b/up/../../.."},
    };
    const auto destination = tmp.path() / "models" / "ocr" / "PP-OCRv5_server_det";
    testing::write_bytes(destination / "keep", "untouched");
    // n gives each case's archive its own file name.
    int n = 0;
    for (const auto& c : cases) {
        auto archive = make_raw_archive("unsafe-" + std::to_string(n++) + ".tar", c.members);
        auto result = extract_archive(archive, top, destination, false);
        ASSERT_FALSE(result.has_value()) << c.label;
        EXPECT_EQ(result.error(), "Archive " + archive.string() + " " + c.expected_end) << c.label;
        EXPECT_EQ(testing::read_bytes(destination / "keep"), "untouched") << c.label;
        EXPECT_FALSE(std::filesystem::exists(destination / "inference.yml")) << c.label;
        // The staging path is computed by the same helper the extraction uses.
        EXPECT_FALSE(std::filesystem::exists(extraction_staging_dir(destination.parent_path(), top))) << c.label;
    }
    // The absolute-name case must not have written anything outside the test's folder.
    EXPECT_FALSE(std::filesystem::exists("/tmp/vornelda-escape"));
}

TEST_F(UnsafeArchive, LinksThatStayInsideTheFolderAreKept) {
    const std::string top = "PP-OCRv5_server_rec_infer";
    // sub/config points to ../inference.yml, which resolves to the top folder's own inference.yml.
    auto archive = make_raw_archive("inside.tar", R"([[")" + top + R"(/inference.yml", "file", ""], [")" + top +
                                                      R"(/sub", "dir", ""], [")" + top +
                                                      R"(/sub/config", "symlink", "../inference.yml"]])");
    const auto destination = tmp.path() / "models" / "ocr" / "PP-OCRv5_server_rec";
    auto result = extract_archive(archive, top, destination, false);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(std::filesystem::is_symlink(destination / "sub" / "config"));
    // Reading through the link gives the one byte "x" that the script writes for each file member.
    EXPECT_EQ(testing::read_bytes(destination / "sub" / "config"), "x");
}

TEST(ExtractionStaging, NameReplacesSlashes) {
    // Each '/' in the name becomes '-', so the staging folder stays a single level below the given
    // folder.
    EXPECT_EQ(extraction_staging_dir("/d", "python"), std::filesystem::path("/d/.extract-python"));
    EXPECT_EQ(extraction_staging_dir("/d", "a/b"), std::filesystem::path("/d/.extract-a-b"));
}

} // namespace
} // namespace vornelda::sidecar
