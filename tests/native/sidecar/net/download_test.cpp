/*
 * Tests download_file_with_progress against a local FileServer whose per-path rules can cut,
 * stretch, redirect or refuse answers. A download writes to a part file named by
 * download_part_path, resumes it with a Range request when that is safe, checks size and optional
 * SHA-256, and only then moves it to the destination; along the way it emits setup-progress
 * records for one phase whose percent runs from a start to an end value. The fixture parses those
 * records and checks chunk percents against the formula, and the tests walk through the resume,
 * retry, redirect, bound and failure rules one at a time.
 */
#include "sidecar/net/download.hpp"

#include "support/fake_app.hpp"
#include "support/file_server.hpp"
#include "support/scripts.hpp"
#include "support/tls_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace vornelda::sidecar {
namespace {

using testing::FakeApp;
using testing::FileServer;
using testing::TempDir;
using testing::TlsServer;

// Size of the generated file in the progress tests; the byte thresholds below are worked out from
// it.
constexpr std::uint64_t RUNTIME_SIZE = 17'651'819;
const std::string MESSAGE = "Downloading managed Python 3.12 runtime...";

// One parsed progress record; null byte counts in the JSON become nullopt.
struct Record {
    int percent;
    std::optional<std::uint64_t> downloaded;
    std::optional<std::uint64_t> total;
    std::string state;
};

class Download : public ::testing::Test {
protected:
    // Every test needs the local server; a failed start stops the test with the server's reason.
    void SetUp() override { ASSERT_TRUE(server.started()) << server.error(); }

    // Parses every setup-progress payload emitted so far and checks that each belongs to the
    // runtime phase with the fixed message and no detail.
    std::vector<Record> records() const {
        std::vector<Record> out;
        for (const auto& payload : app.payloads("setup-progress")) {
            auto json = nlohmann::json::parse(payload);
            EXPECT_EQ(json["phase"], "runtime");
            EXPECT_EQ(json["message"], MESSAGE);
            EXPECT_TRUE(json["detail"].is_null());
            out.push_back({json["percent"].get<int>(),
                           json["bytes_downloaded"].is_null() ? std::nullopt
                                                              : std::optional(json["bytes_downloaded"].get<std::uint64_t>()),
                           json["bytes_total"].is_null() ? std::nullopt
                                                         : std::optional(json["bytes_total"].get<std::uint64_t>()),
                           json["state"]});
        }
        return out;
    }

    // Downloads into destination with percents spanning 5 to 15; an empty digest means none is
    // checked.
    std::expected<void, std::string> fetch(const std::string& path, std::uint64_t expected,
                                           std::string_view sha256 = {}) {
        return download_file_with_progress(app, server.url(path), destination, expected, "runtime", MESSAGE, 5, 15,
                                           sha256);
    }

    // Every chunk record obeys the percent formula for its byte count.
    void expect_chunk_percents_follow_formula(const std::vector<Record>& rs, std::uint64_t total) {
        // The first record is the start report and the last the completion report, so only the
        // chunk records between them are checked.
        for (std::size_t i = 1; i + 1 < rs.size(); ++i) {
            ASSERT_TRUE(rs[i].downloaded.has_value());
            double ratio = std::min(static_cast<double>(*rs[i].downloaded) / static_cast<double>(total), 1.0);
            // Example: 10,000,000 of 17,651,819 bytes gives ratio 0.5665, times 10 is 5.665, which
            // rounds to 6, so the percent is 11.
            EXPECT_EQ(rs[i].percent, std::min(15, 5 + static_cast<int>(std::round(ratio * 10)))) << i;
            EXPECT_EQ(rs[i].total, total);
            if (i > 1) {
                EXPECT_GT(rs[i].percent, rs[i - 1].percent) << "a record only when the percent changes";
            }
        }
    }

    // Declared first so app and the two paths below can be built from its path.
    TempDir tmp;
    FakeApp app{tmp.path()};
    FileServer server;
    std::filesystem::path destination = tmp.path() / "data" / "downloads" / "python-3.12-runtime.tar.gz";
    // The destination's last extension, .gz, replaced by .download; bytes wait here until the
    // download is verified.
    std::filesystem::path part = tmp.path() / "data" / "downloads" / "python-3.12-runtime.tar.download";
};

// Only the final extension is swapped, so .tar.gz keeps its .tar, and a name without an extension
// gets .download appended.
TEST(DownloadPartPath, ReplacesTheLastExtension) {
    const std::pair<std::string, std::string> cases[] = {
        {"/d/python-3.12-runtime.tar.gz", "/d/python-3.12-runtime.tar.download"},
        {"/d/PP-OCRv5_server_det_infer.tar", "/d/PP-OCRv5_server_det_infer.download"},
        {"/d/ch_PP-OCRv5_det_mobile.onnx", "/d/ch_PP-OCRv5_det_mobile.download"},
        {"/d/big-lama.pt", "/d/big-lama.download"},
        {"/d/noextension", "/d/noextension.download"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(download_part_path(in), std::filesystem::path(out)) << in;
}

// Takes the text after the last slash, or the whole value when there is none, trims spaces and
// allows a leading plus; a star, a minus sign, a missing number, trailing letters and anything
// above the largest uint64 give nullopt.
TEST(ContentRangeTotal, ParsesTheTotalAfterTheLastSlash) {
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"bytes 100-199/1000", 1000},
        {"bytes */1000", 1000},
        {"bytes 0-99/*", std::nullopt},
        {"1234", 1234},
        {" 77 ", 77},
        {"bytes 0-1/", std::nullopt},
        {"bytes 0-1/ +5 ", 5},
        {"bytes 0-1/-5", std::nullopt},
        {"bytes 0-1/12a", std::nullopt},
        {"bytes 0-1/18446744073709551615", 18446744073709551615ull},
        {"bytes 0-1/18446744073709551616", std::nullopt},
    };
    for (const auto& [value, total] : cases) EXPECT_EQ(parse_content_range_total(value), total) << value;
}

// With no part file the request carries no Range, and the first record reports 0 bytes at the
// start percent before any chunk arrives.
TEST_F(Download, FreshDownloadSendsNoRangeAndReportsEveryPercent) {
    const std::string payload = FileServer::generated_payload(RUNTIME_SIZE, 1);
    server.set_rule("/runtime.tar.gz", {{"generate", {{"size", RUNTIME_SIZE}, {"seed", 1}}}});
    auto result = fetch("/runtime.tar.gz", RUNTIME_SIZE);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(testing::read_bytes(destination) == payload);
    EXPECT_FALSE(std::filesystem::exists(part));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_FALSE(requests[0].range.has_value());

    auto rs = records();
    ASSERT_GE(rs.size(), 3u);
    EXPECT_EQ(rs.front().percent, 5);
    EXPECT_EQ(rs.front().downloaded, 0u);
    EXPECT_EQ(rs.front().total, RUNTIME_SIZE);
    for (const auto& r : rs) EXPECT_EQ(r.state, "downloading");
    expect_chunk_percents_follow_formula(rs, RUNTIME_SIZE);
    // 6 appears first at 5 % of the total, 15 is reached at 95 %; the moved record repeats 15.
    EXPECT_EQ(rs[1].percent, 6);
    // Percent 6 needs round(ratio*10) to reach 1, a ratio of at least 0.05: 0.05 × 17,651,819 =
    // 882,590.95, so at least 882,591 bytes.
    EXPECT_GE(*rs[1].downloaded, 882'591u);
    EXPECT_EQ(rs[rs.size() - 2].percent, 15);
    // Percent 15 needs a ratio of at least 0.95: 0.95 × 17,651,819 = 16,769,228.05, so at least
    // 16,769,229 bytes.
    EXPECT_GE(*rs[rs.size() - 2].downloaded, 16'769'229u);
    // One start record, one for each percent from 6 to 15, and one completion record.
    EXPECT_EQ(rs.size(), 1u + 10u + 1u);
    EXPECT_EQ(rs.back().percent, 15);
    EXPECT_EQ(rs.back().downloaded, RUNTIME_SIZE);
    EXPECT_EQ(rs.back().total, RUNTIME_SIZE);
}

// The part already holds the first ten million bytes, so the request asks only for the rest, which
// is appended.
TEST_F(Download, ResumesFromTenMillionBytesWithRangeAndAppends) {
    const std::string payload = FileServer::generated_payload(RUNTIME_SIZE, 2);
    server.set_rule("/runtime.tar.gz", {{"generate", {{"size", RUNTIME_SIZE}, {"seed", 2}}}});
    testing::write_bytes(part, payload.substr(0, 10'000'000));
    auto result = fetch("/runtime.tar.gz", RUNTIME_SIZE);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(testing::read_bytes(destination) == payload);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range, "bytes=10000000-");

    auto rs = records();
    ASSERT_GE(rs.size(), 3u);
    // The start record already counts the part file's bytes while still showing the start percent.
    EXPECT_EQ(rs[0].percent, 5);
    EXPECT_EQ(rs[0].downloaded, 10'000'000u);
    EXPECT_EQ(rs[1].percent, 11) << "the first chunk already counts the resumed bytes";
    EXPECT_GT(*rs[1].downloaded, 10'000'000u);
    expect_chunk_percents_follow_formula(rs, RUNTIME_SIZE);
    EXPECT_EQ(rs.back().percent, 15);
}

// The server ignores Range and sends the whole file as a full answer, so the part's bytes are
// dropped and the body is written from zero.
TEST_F(Download, FullAnswerToARangeRequestStartsFromZero) {
    const std::string payload = FileServer::generated_payload(RUNTIME_SIZE, 3);
    server.set_rule("/runtime.tar.gz", {{"generate", {{"size", RUNTIME_SIZE}, {"seed", 3}}}, {"ignore_range", true}});
    testing::write_bytes(part, std::string(10'000'000, 'Z')); // not the file's bytes: must be thrown away
    auto result = fetch("/runtime.tar.gz", RUNTIME_SIZE);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(testing::read_bytes(destination) == payload);
    EXPECT_EQ(server.requests().at(0).range, "bytes=10000000-");
    auto rs = records();
    EXPECT_EQ(rs[1].percent, 6) << "counting restarts from zero";
}

// The server answers the Range request with bytes from 600,000 instead of 400,000; appending them
// would misplace them, so the answer is dropped and a second request without Range fetches the
// whole file.
TEST_F(Download, PartialAnswerFromAnotherOffsetIsNotAppended) {
    const std::string payload = FileServer::generated_payload(1'000'000, 4);
    testing::write_bytes(server.root() / "file.bin", payload);
    server.set_rule("/file.bin", {{"serve_from", 600'000}});
    testing::write_bytes(part, payload.substr(0, 400'000));
    auto result = fetch("/file.bin", 1'000'000);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(testing::read_bytes(destination) == payload);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "bytes=400000-");
    EXPECT_FALSE(requests[1].range.has_value()) << "the whole file is asked for again";
}

TEST_F(Download, ShortBodyFailsKeepsThePartAndTheNextAttemptResumes) {
    const std::string payload = FileServer::generated_payload(3'000'000, 5);
    testing::write_bytes(server.root() / "file.bin", payload);
    // The first answer ends early without announcing its length: the size check catches it.
    server.set_rule("/file.bin", {{"cut_after", 1'000'000}, {"no_content_length", true}, {"times", 1}});
    // The cut applies to one answer only: this fetch fails the size check with its million bytes
    // kept in the part, and the next one receives the rest.
    auto first = fetch("/file.bin", 3'000'000);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), MESSAGE + " has unexpected size: got 1000000, expected 3000000");
    EXPECT_EQ(std::filesystem::file_size(part), 1'000'000u);
    EXPECT_FALSE(std::filesystem::exists(destination));

    auto second = fetch("/file.bin", 3'000'000);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(server.requests().back().range, "bytes=1000000-");
    EXPECT_TRUE(testing::read_bytes(destination) == payload);
}

// Without no_content_length the cut ends a body mid-stream, which is reported as a body error, and
// the bytes that did arrive stay in the part for a later resume.
TEST_F(Download, BrokenConnectionIsABodyErrorAndKeepsWhatArrived) {
    testing::write_bytes(server.root() / "file.bin", FileServer::generated_payload(3'000'000, 6));
    server.set_rule("/file.bin", {{"cut_after", 1'000'000}});
    auto result = fetch("/file.bin", 3'000'000);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("Failed while downloading " + MESSAGE + ": ")) << result.error();
    EXPECT_EQ(std::filesystem::file_size(part), 1'000'000u);
}

// A destination of exactly the expected size counts as done: one record at the end percent with
// downloaded and total both the full size.
TEST_F(Download, CompleteDestinationMakesNoRequest) {
    testing::write_file_of_size(destination, RUNTIME_SIZE);
    ASSERT_TRUE(fetch("/never", RUNTIME_SIZE).has_value());
    EXPECT_TRUE(server.requests().empty());
    auto rs = records();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].percent, 15);
    EXPECT_EQ(rs[0].downloaded, RUNTIME_SIZE);
    EXPECT_EQ(rs[0].total, RUNTIME_SIZE);
}

// With expected size 0 any existing destination is accepted and reported with its own size, here 5
// bytes.
TEST_F(Download, WithoutExpectedSizeAnyExistingDestinationIsComplete) {
    testing::write_bytes(destination, "12345");
    ASSERT_TRUE(fetch("/never", 0).has_value());
    EXPECT_TRUE(server.requests().empty());
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].downloaded, 5u);
}

// A 5-byte destination against an expected 13 bytes is downloaded again and replaced.
TEST_F(Download, DestinationOfAnotherSizeIsFetchedAgain) {
    testing::write_bytes(server.root() / "file.bin", "fresh content");
    testing::write_bytes(destination, "stale");
    ASSERT_TRUE(fetch("/file.bin", 13).has_value());
    EXPECT_EQ(testing::read_bytes(destination), "fresh content");
    ASSERT_EQ(server.requests().size(), 1u);
}

// A part of exactly the expected size (10 bytes) or larger (13 bytes) cannot be resumed, so the
// file is fetched whole without Range and the stale bytes are overwritten.
TEST_F(Download, PartFileAtOrAboveTheExpectedSizeIsRewrittenWithoutRange) {
    testing::write_bytes(server.root() / "file.bin", "0123456789");
    for (std::string stale : {std::string("abcdefghij"), std::string("abcdefghijKLM")}) {
        server.clear_requests();
        std::filesystem::remove(destination);
        testing::write_bytes(part, stale);
        ASSERT_TRUE(fetch("/file.bin", 10).has_value());
        EXPECT_EQ(testing::read_bytes(destination), "0123456789");
        EXPECT_FALSE(server.requests().at(0).range.has_value());
    }
}

// The error text carries the status code and reason phrase, and a failed status leaves the
// existing part's bytes untouched.
TEST_F(Download, HttpErrorsNameTheStatusAndLeaveThePartAlone) {
    testing::write_bytes(part, "partial");
    for (auto [status, text] : {std::pair{404, "404 Not Found"}, std::pair{503, "503 Service Unavailable"}}) {
        server.set_rule("/file.bin", {{"status", status}});
        auto result = fetch("/file.bin", 100);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), MESSAGE + " download failed: HTTP " + text);
        EXPECT_EQ(testing::read_bytes(part), "partial");
    }
}

TEST_F(Download, RedirectsAreFollowed) {
    testing::write_bytes(server.root() / "real.bin", "redirected bytes");
    server.set_rule("/moved.bin", {{"redirect", "/real.bin"}});
    ASSERT_TRUE(fetch("/moved.bin", 16).has_value());
    EXPECT_EQ(testing::read_bytes(destination), "redirected bytes");
}

// The download stops as soon as the body would pass the expected size: no record reports more, and
// the oversized part is deleted instead of kept for a resume.
TEST_F(Download, BodyPastTheExpectedSizeStopsAtOnceAndLeavesNoPart) {
    // A server that streams far more than the file: 40 MB for a 1 MB file, no length announced.
    server.set_rule("/endless.bin", {{"generate", {{"size", 40'000'000}, {"seed", 3}}}, {"no_content_length", true}});
    auto result = fetch("/endless.bin", 1'000'000);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), MESSAGE + " has unexpected size: got more than 1000000, expected 1000000");
    EXPECT_FALSE(std::filesystem::exists(part)) << "an oversized part file is not kept";
    EXPECT_FALSE(std::filesystem::exists(destination));
    for (const auto& r : records()) {
        EXPECT_LE(r.downloaded.value_or(0), 1'000'000u) << "written past the expected size";
    }
}

// With size 0 the setting's max_size, here 1,000,000, is the limit; a pinned digest does not lift
// it, and the error then says at most.
TEST_F(Download, WithoutAKnownSizeAnEndlessBodyStopsAtTheLargestSize) {
    // No length and no end: the server's loop stops by itself only after 64 MB.
    server.set_rule("/endless", {{"endless", 64'000'000}});
    for (const std::string digest : {"", "3c3427e5628648478da2aa227472c350475a68bc58109f1b43849636a4aecb89"}) {
        SCOPED_TRACE(digest.empty() ? "no digest" : "a pinned digest");
        app.clear_events();
        // Fields in order: URL, size 0 for unknown, digest, and size bound.
        const settings::DownloadSetting setting{server.url("/endless"), 0, digest, 1'000'000};

        auto result = download_file_with_progress(app, setting, destination, "runtime", MESSAGE, 5, 15);

        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), MESSAGE + " has unexpected size: got more than 1000000, expected at most 1000000");
        EXPECT_FALSE(std::filesystem::exists(part)) << "an oversized part file is not kept";
        EXPECT_FALSE(std::filesystem::exists(destination));
        for (const auto& r : records()) EXPECT_LE(r.downloaded.value_or(0), 1'000'000u) << "written past the bound";
    }
}

// With no known size only a digest can show a joined file is right, so a part is resumed only when
// a digest is pinned; the stages below cover a good part, a wrong part, a part already complete
// and no digest.
TEST_F(Download, PinnedDigestResumesAPartFileWhenTheSizeIsUnknown) {
    const std::string payload = FileServer::generated_payload(3'000'000, 8);
    testing::write_bytes(server.root() / "file.bin", payload);
    testing::write_bytes(tmp.path() / "whole.bin", payload);
    auto good = sha256_file_hex(tmp.path() / "whole.bin");
    ASSERT_TRUE(good.has_value()) << good.error();

    // The first run was cut off after a million bytes.
    testing::write_bytes(part, payload.substr(0, 1'000'000));
    // Size 0 with the digest: the request asks only for the bytes after the part.
    auto resumed = fetch("/file.bin", 0, *good);
    ASSERT_TRUE(resumed.has_value()) << resumed.error();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].range, "bytes=1000000-");
    EXPECT_TRUE(testing::read_bytes(destination) == payload);

    // A part file whose bytes are not the file's: the digest refuses the joined file, and the next
    // attempt starts from zero.
    std::filesystem::remove(destination);
    server.clear_requests();
    testing::write_bytes(part, std::string(1'000'000, 'x'));
    // The joined file fails the digest and the part is deleted, so the following fetch asks
    // without Range and succeeds.
    auto refused = fetch("/file.bin", 0, *good);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("python-3.12-runtime.tar.gz has unexpected SHA-256: ")) << refused.error();
    EXPECT_FALSE(std::filesystem::exists(part));
    ASSERT_TRUE(fetch("/file.bin", 0, *good).has_value());
    EXPECT_FALSE(server.requests().back().range.has_value());
    EXPECT_TRUE(testing::read_bytes(destination) == payload);

    // A part file that already holds the whole file: the server has nothing after its end, so the
    // file is fetched whole rather than failing for ever.
    std::filesystem::remove(destination);
    server.clear_requests();
    testing::write_bytes(part, payload);
    ASSERT_TRUE(fetch("/file.bin", 0, *good).has_value());
    EXPECT_TRUE(testing::read_bytes(destination) == payload);

    // Without a digest nothing could tell a wrong joined file, so nothing is resumed.
    std::filesystem::remove(destination);
    server.clear_requests();
    testing::write_bytes(part, payload.substr(0, 1'000'000));
    // With no digest the part is not trusted, so the first request has no Range.
    ASSERT_TRUE(fetch("/file.bin", 0).has_value());
    EXPECT_FALSE(server.requests().at(0).range.has_value());
}

// An https download may redirect only to https; a redirect to plain http fails before the plain
// server is contacted, while a plain http start may move up to https.
TEST_F(Download, HttpsDownloadsFollowOnlyHttpsRedirects) {
    TlsServer tls;
    ASSERT_TRUE(tls.started()) << "the HTTPS fixture did not start";
    // The 12 bytes served here match the expected size of 12 in the first and last downloads.
    const std::string secure = tls.url("/data");

    // https to https: followed.
    ASSERT_TRUE(download_file_with_progress(app, tls.url("/redirect?to=" + secure), destination, 12, "runtime",
                                            MESSAGE, 5, 15)
                    .has_value());
    EXPECT_EQ(testing::read_bytes(destination), "secure bytes");

    // https to plain http: refused before anything is asked of the plain server.
    std::filesystem::remove(destination);
    testing::write_bytes(server.root() / "plain.bin", "swapped bytes");
    auto downgraded = download_file_with_progress(app, tls.url("/redirect?to=" + server.url("/plain.bin")),
                                                  destination, 13, "runtime", MESSAGE, 5, 15);
    ASSERT_FALSE(downgraded.has_value());
    // A refused redirect is reported as a request failure, not a body failure, and no destination
    // is written.
    EXPECT_TRUE(downgraded.error().starts_with("Failed to download " + MESSAGE + ": ")) << downgraded.error();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(destination));

    // A download that starts on plain http may still move up to https.
    server.set_rule("/up", {{"redirect", secure}});
    ASSERT_TRUE(fetch("/up", 12).has_value());
    EXPECT_EQ(testing::read_bytes(destination), "secure bytes");
}

TEST_F(Download, UnreachableServerIsARequestError) {
    // A connection that fails before any answer is a request error, and no part file is created.
    auto result = download_file_with_progress(app, "http://127.0.0.1:1/x", destination, 10, "runtime", MESSAGE, 5, 15);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("Failed to download " + MESSAGE + ": ")) << result.error();
    EXPECT_FALSE(std::filesystem::exists(part));
}

// A wrong digest fails after the download: the error names the destination's file name with both
// digests, and neither destination nor part remains.
TEST_F(Download, DigestMustMatchBeforeTheFileIsMovedIntoPlace) {
    testing::write_bytes(server.root() / "file.bin", "payload");
    // sha256("payload")
    const std::string good = "239f59ed55e737c77147cf55ad0c1b030b6d7ee748a7426952f9b852d5a935e5";
    const std::string bad(64, '0');
    auto result = fetch("/file.bin", 7, bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "python-3.12-runtime.tar.gz has unexpected SHA-256: got " + good + ", expected " + bad);
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_FALSE(std::filesystem::exists(part)) << "untrusted bytes are not kept for resuming";

    // The same digest in upper case is accepted, so digests compare without regard to case.
    std::string upper = good;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(fetch("/file.bin", 7, upper).has_value());
    EXPECT_EQ(testing::read_bytes(destination), "payload");

    // An existing destination with the right size but the wrong digest is fetched again.
    testing::write_bytes(destination, "PAYLOAD");
    // A destination of the right length but the wrong digest is not taken as complete, so exactly
    // one request replaces it.
    server.clear_requests();
    ASSERT_TRUE(fetch("/file.bin", 7, good).has_value());
    EXPECT_EQ(testing::read_bytes(destination), "payload");
    EXPECT_EQ(server.requests().size(), 1u);
}

// This overload takes URL, size and digest from the setting: size 8 fails on the 7-byte file, and
// size 7 with its digest succeeds; the empty digest in the first call means none is checked.
TEST_F(Download, SettingOverloadUsesUrlSizeAndDigest) {
    testing::write_bytes(server.root() / "file.bin", "payload");
    settings::DownloadSetting setting{server.url("/file.bin"), 8, ""};
    auto result = download_file_with_progress(app, setting, destination, "runtime", MESSAGE, 5, 15);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), MESSAGE + " has unexpected size: got 7, expected 8");
    setting.size = 7;
    setting.sha256 = "239f59ed55e737c77147cf55ad0c1b030b6d7ee748a7426952f9b852d5a935e5";
    EXPECT_TRUE(download_file_with_progress(app, setting, destination, "runtime", MESSAGE, 5, 15).has_value());
}

// A regular file where the destination folder should be makes folder creation fail, and a folder
// at the part path makes opening fail; each error carries the path and the system's reason.
TEST_F(Download, LocalFailuresCarryTheirTexts) {
    testing::write_bytes(server.root() / "file.bin", "payload");
    // The destination's folder cannot be created.
    testing::write_bytes(tmp.path() / "blocker", "file");
    auto blocked = download_file_with_progress(app, server.url("/file.bin"), tmp.path() / "blocker" / "x.bin", 7,
                                               "runtime", MESSAGE, 5, 15);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().rfind("Failed to create " + (tmp.path() / "blocker").string() + ": ", 0), 0u)
        << blocked.error();
    // The part file cannot be opened (a folder is in its place).
    std::filesystem::create_directories(part);
    auto unopenable = fetch("/file.bin", 7);
    ASSERT_FALSE(unopenable.has_value());
    EXPECT_EQ(unopenable.error(), "Failed to open " + part.string() + ": Is a directory");
}

} // namespace
} // namespace vornelda::sidecar
