/*
 * Tests the packing and serving of built UI files. The fixture writes a small folder, packs it
 * with pack_assets and builds an AssetRecord that pairs each key with its packed body. The tests
 * then check which file a request path resolves to, the MIME type and bytes served, the sharing of
 * identical bodies, the script hash list, and failure on corrupt or empty input.
 */
#include <window_shell/asset_packing.hpp>
#include <window_shell/assets.hpp>

#include "support/fake_app.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

namespace {

using vornelda::testing::TempDir;

void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // Parent folders are created first, so nested names such as those under assets need no setup.
    std::ofstream(path, std::ios::binary) << text;
}

std::string text_of(const std::vector<std::byte>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A built UI in miniature, with a page folder and a page file to show the lookup order.
class PackagedAssets : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& d = dist.path();
        write(d / "index.html", "<!doctype html><div id=root></div>");
        write(d / "assets/index-AbC123.js", "console.log(1)");
        write(d / "assets/index-AbC123.css", "body{color:red}");
        write(d / "assets/node-only-XyZ.js", "const e={};export{e as default};");
        write(d / "pdf.min.mjs", "p");
        write(d / "pdf.worker.min.mjs", "w");
        write(d / "brand-logo.png", std::string("\x89PNG\r\n\x1a\n logo", 14));
        write(d / "brand-logo-dark.png", std::string("\x89PNG\r\n\x1a\n logo", 14));
        write(d / "guide.html", "guide page");
        write(d / "docs/index.html", "docs index");
        auto result = ws::pack_assets(d, 5);
        // A fatal assertion in SetUp skips the test body, so no test runs against a record built
        // from a failed pack.
        ASSERT_TRUE(result.has_value()) << result.error();
        packed = std::move(*result);
        for (const auto& entry : packed.entries) {
            const auto& body = packed.bodies[entry.body];
            // keys is a deque because push_back on a deque never relocates earlier strings, so
            // each entry's key taken from keys.back() stays where it was as later keys are added.
            keys.push_back(entry.key);
            record.entries.push_back({keys.back(), {body.data(), body.size()}});
        }
        record.script_hashes = packed.script_hashes;
    }

    TempDir dist;
    ws::PackedAssets packed;
    std::deque<std::string> keys;
    ws::AssetRecord record;
};

TEST_F(PackagedAssets, RequestPathsFindTheirFileInLookupOrder) {
    struct Case {
        const char* request;
        const char* served;
    };
    // Each case names the key find_asset must pick. Unmatched paths fall back to /index.html, so
    // no case here expects nullptr.
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/history", "/index.html"},             // a route of the UI, not a file
        {"/workspace/images", "/index.html"},
        {"/assets/index-AbC123.js", "/assets/index-AbC123.js"},
        {"/brand-logo.png/", "/brand-logo.png"},  // one trailing slash is dropped
        {"/%62rand-logo.png", "/brand-logo.png"}, // percent-escapes are decoded
        {"/guide", "/guide.html"},                // then ".html" appended
        {"/docs", "/docs/index.html"},            // then "/index.html"
        {"/docs/", "/docs/index.html"},
        {"/missing.js", "/index.html"},
    };
    for (const auto& c : cases) {
        const ws::AssetEntry* entry = ws::find_asset(record, c.request);
        // ASSERT stops at the first unmatched path, because entry must not be dereferenced when it
        // is null.
        ASSERT_NE(entry, nullptr) << c.request;
        EXPECT_EQ(entry->key, c.served) << "request " << c.request;
    }
}

TEST_F(PackagedAssets, ServedBodiesAreTheBuiltFilesWithTheirTypes) {
    struct Case {
        const char* request;
        const char* mime;
        const char* body;
    };
    const Case cases[] = {
        {"/", "text/html", "<!doctype html><div id=root></div>"},
        {"/assets/index-AbC123.js", "text/javascript", "console.log(1)"},
        {"/pdf.worker.min.mjs", "text/javascript", "w"},
        {"/assets/index-AbC123.css", "text/css", "body{color:red}"},
    };
    for (const auto& c : cases) {
        auto served = ws::serve_asset(record, c.request);
        ASSERT_TRUE(served.has_value()) << served.error();
        EXPECT_EQ(served->mime_type, c.mime) << c.request;
        EXPECT_EQ(text_of(served->body), c.body) << c.request;
    }
    auto light = ws::serve_asset(record, "/brand-logo.png");
    auto dark = ws::serve_asset(record, "/brand-logo-dark.png");
    // The two logos are identical files, so their served bodies must compare equal byte for byte.
    ASSERT_TRUE(light && dark);
    EXPECT_EQ(light->mime_type, "image/png");
    EXPECT_EQ(light->body, dark->body);
    EXPECT_EQ(text_of(light->body), std::string("\x89PNG\r\n\x1a\n logo", 14));
}

TEST_F(PackagedAssets, IdenticalFilesShareOneStoredBody) {
    std::size_t light = 0, dark = 0;
    for (const auto& entry : packed.entries) {
        if (entry.key == "/brand-logo.png") light = entry.body;
        if (entry.key == "/brand-logo-dark.png") dark = entry.body;
    }
    EXPECT_EQ(light, dark);
    // SetUp writes ten files and only the two logos share content, so nine bodies are expected.
    EXPECT_EQ(packed.bodies.size(), packed.entries.size() - 1);
}

TEST_F(PackagedAssets, ScriptHashesCoverEveryScriptInPolicyOrder) {
    // Digests computed independently (sha256 | base64) for the fixture's script texts.
    const std::vector<std::string> expected = {
        "'sha256-UOch5JwBPwDGLPWfIWNUKp2N8CRk7+thXTEFGw/dwyY='",  // /pdf.worker.min.mjs ("w")
        "'sha256-FI3pxaekTRnlbNmuGlVL9nhHr7DFj24S+imsfd/KmUA='",  // /pdf.min.mjs ("p")
        "'sha256-CihokcEcBW4atb/CW/XWsvWwbTjqwQlE9nj9ii5ww5M='",  // the main bundle
        "'sha256-fMAahBNSU3g+aFPaMnkk3WVcrtN3tERJkz/Ke4NbYXA='",  // the placeholder module
    };
    EXPECT_EQ(packed.script_hashes, expected);
    // Each entry is a quote, sha256-, 44 base64 characters for a 32-byte digest, and a closing
    // quote: 1 + 7 + 44 + 1 = 53.
    for (const auto& hash : packed.script_hashes) EXPECT_EQ(hash.size(), 53u);
}

TEST(PackagedAssetDecoding, ACorruptBodyIsAnErrorNotGarbage) {
    TempDir dist;
    write(dist.path() / "index.html", std::string(5000, 'x'));
    auto packed = ws::pack_assets(dist.path(), 5);
    ASSERT_TRUE(packed.has_value());
    // The only file gives the only body, bodies[0].
    auto body = packed->bodies[0];
    // A truncated stream and an empty one must both be reported as a failure, not decoded into
    // partial data.
    body.resize(body.size() / 2);
    EXPECT_FALSE(ws::brotli_decode(body).has_value());
    body.clear();
    EXPECT_FALSE(ws::brotli_decode(body).has_value());
}

TEST(PackagedAssetDecoding, AnEmptyTableServesNothing) {
    ws::AssetRecord empty;
    // With no entries, even the index fallback has nothing to return.
    EXPECT_EQ(ws::find_asset(empty, "/"), nullptr);
    EXPECT_FALSE(ws::serve_asset(empty, "/index.html").has_value());
}

} // namespace
