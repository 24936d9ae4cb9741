/*
 * Tests that each download setting starts from built-in defaults and that environment variables
 * named from its prefix override the URL, expected size, SHA-256 digest and size bound one field
 * at a time, with unusable values falling back to the default. The updater tests check the same
 * pattern for the update feed URL, its key and the package size limit. The process environment is
 * shared by every test, so each test clears the variables it sets before and after use.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>

namespace vornelda::settings {
namespace {

// One row per download setting: prefix starts its four environment variable names, get reads the
// setting, url_end is the tail its default URL must have, size is the pinned byte count (0 when
// unpinned), and has_digest says whether a default digest exists.
struct Entry {
    std::string prefix;
    std::function<DownloadSetting()> get;
    std::string url_end;
    std::uint64_t size;
    bool has_digest;
};

// Every row has a digest; only the first row leaves its size unpinned, which the size-bound checks
// below must still cover.
const Entry ENTRIES[] = {
    {"VORNELDA_PYTHON", python_runtime_download,
     "/python-build-standalone/releases/download/20260414/"
     "cpython-3.12.13%2B20260414-x86_64-unknown-linux-gnu-install_only_stripped.tar.gz",
     0, true},
    {"VORNELDA_RAPID_DET", rapid_det_model_download, "/RapidOCR/resolve/v3.8.0/onnx/PP-OCRv5/det/ch_PP-OCRv5_det_mobile.onnx",
     4'819'576, true},
    {"VORNELDA_RAPID_REC", rapid_rec_model_download, "/RapidOCR/resolve/v3.8.0/onnx/PP-OCRv5/rec/ch_PP-OCRv5_rec_mobile.onnx",
     16'631'306, true},
    {"VORNELDA_RAPID_CLS", rapid_cls_model_download,
     "/RapidOCR/resolve/v3.8.0/onnx/PP-OCRv5/cls/ch_PP-LCNet_x0_25_textline_ori_cls_mobile.onnx", 1'018'508, true},
    {"VORNELDA_PADDLE_DET", paddle_det_archive_download,
     "/paddlex/official_inference_model/paddle3.0.0/PP-OCRv5_server_det_infer.tar", 88'340'480, true},
    {"VORNELDA_PADDLE_REC", paddle_rec_archive_download,
     "/paddlex/official_inference_model/paddle3.0.0/PP-OCRv5_server_rec_infer.tar", 84'869'120, true},
    {"VORNELDA_LAMA", lama_model_download, "/releases/download/add_big_lama/big-lama.pt", 205'669'692, true},
};

// Removes every override for a prefix so the getter returns its defaults; for VORNELDA_LAMA this
// unsets VORNELDA_LAMA_URL, VORNELDA_LAMA_SIZE, VORNELDA_LAMA_SHA256 and VORNELDA_LAMA_MAX_SIZE.
void clear(const std::string& prefix) {
    for (const char* suffix : {"_URL", "_SIZE", "_SHA256", "_MAX_SIZE"}) ::unsetenv((prefix + suffix).c_str());
}

TEST(DownloadSettings, DefaultsPointAtThePublishedFiles) {
    for (const auto& e : ENTRIES) {
        clear(e.prefix);
        auto s = e.get();
        EXPECT_TRUE(s.url.starts_with("https://")) << e.prefix;
        EXPECT_TRUE(s.url.ends_with(e.url_end)) << e.prefix << " " << s.url;
        EXPECT_EQ(s.size, e.size) << e.prefix;
        // A present digest is 64 hex characters; an absent one is the empty string.
        EXPECT_EQ(s.sha256.size(), e.has_digest ? 64u : 0u) << e.prefix;
        // Bounded even where the size is not pinned, and above every pinned size.
        EXPECT_EQ(s.max_size, 268'435'456u) << e.prefix;
        EXPECT_GT(s.max_size, e.size) << e.prefix;
    }
    EXPECT_EQ(python_runtime_download().sha256, "3c3427e5628648478da2aa227472c350475a68bc58109f1b43849636a4aecb89");
    EXPECT_EQ(paddle_det_archive_download().sha256, "22a33e0ba6a21425ea4192da03bf4395c9a0c67902bd924b7328fc859073045d");
    EXPECT_EQ(paddle_rec_archive_download().sha256, "d99be2ffd348943ab52876179168be4fb5b14f5f0812f2ae4c76d89ec2ea750a");
    EXPECT_EQ(lama_model_download().sha256, "344c77bbcb158f17dd143070d1e789f38a66c04202311ae3a258ef66667a9ea9");
}

// Valid overrides are taken as given, except that the digest is lowercased, so ABCDEF is read back
// as abcdef.
TEST(DownloadSettings, EnvironmentOverridesEachField) {
    for (const auto& e : ENTRIES) {
        clear(e.prefix);
        ::setenv((e.prefix + "_URL").c_str(), "http://127.0.0.1:5/f", 1);
        ::setenv((e.prefix + "_SIZE").c_str(), "123", 1);
        ::setenv((e.prefix + "_SHA256").c_str(), "ABCDEF", 1);
        ::setenv((e.prefix + "_MAX_SIZE").c_str(), "4096", 1);
        auto s = e.get();
        EXPECT_EQ(s.url, "http://127.0.0.1:5/f") << e.prefix;
        EXPECT_EQ(s.size, 123u) << e.prefix;
        EXPECT_EQ(s.sha256, "abcdef") << e.prefix;
        EXPECT_EQ(s.max_size, 4096u) << e.prefix;

        // Nothing turns the bound off.
        for (const char* unbounded : {"0", "-1", "many"}) {
            ::setenv((e.prefix + "_MAX_SIZE").c_str(), unbounded, 1);
            // A zero, negative or non-numeric bound falls back to the default bound instead of
            // disabling the limit.
            EXPECT_EQ(e.get().max_size, 268'435'456u) << e.prefix << " " << unbounded;
        }

        ::setenv((e.prefix + "_SIZE").c_str(), "12x", 1); // not a number: the default stays
        ::setenv((e.prefix + "_SHA256").c_str(), "none", 1);
        // 12x is rejected as a whole, so the pinned default size returns, and the word none clears
        // the digest instead of setting it.
        s = e.get();
        EXPECT_EQ(s.size, e.size) << e.prefix;
        EXPECT_TRUE(s.sha256.empty()) << e.prefix;

        ::setenv((e.prefix + "_SIZE").c_str(), "0", 1);
        ::setenv((e.prefix + "_URL").c_str(), "", 1); // empty: the default stays
        // An explicit 0 is taken as the size, unpinning it, while an empty URL is treated as if
        // unset.
        s = e.get();
        EXPECT_EQ(s.size, 0u) << e.prefix;
        EXPECT_TRUE(s.url.ends_with(e.url_end)) << e.prefix;
        // Cleared at the end so later rows and later tests see the defaults.
        clear(e.prefix);
    }
}

// The caller passes the built-in value; an unset or empty variable keeps it and a set one replaces
// it.
TEST(UpdaterSettings, EnvironmentOverridesTheBuiltInFeedAndKey) {
    ::unsetenv("VORNELDA_UPDATER_URL");
    ::setenv("VORNELDA_UPDATER_PUBKEY", "", 1);  // empty: the built-in value stays
    EXPECT_EQ(updater_feed_url("https://built.in/latest.json"), "https://built.in/latest.json");
    EXPECT_EQ(updater_pubkey("built-in key"), "built-in key");
    ::setenv("VORNELDA_UPDATER_URL", "http://127.0.0.1:5/latest.json", 1);
    ::setenv("VORNELDA_UPDATER_PUBKEY", "test key", 1);
    EXPECT_EQ(updater_feed_url("https://built.in/latest.json"), "http://127.0.0.1:5/latest.json");
    EXPECT_EQ(updater_pubkey("built-in key"), "test key");
    ::unsetenv("VORNELDA_UPDATER_URL");
    ::unsetenv("VORNELDA_UPDATER_PUBKEY");
}

// The argument is the fallback: unset, empty, zero, negative or suffixed values all give 1000,
// while a positive decimal up to the largest uint64 is taken exactly.
TEST(UpdaterSettings, ThePackageLimitIsAPositiveByteCountAndNeverOff) {
    struct Case {
        const char* value;  // nullptr: unset
        std::uint64_t limit;
    };
    const Case cases[] = {{nullptr, 1000}, {"", 1000}, {"4096", 4096}, {"0", 1000}, {"-5", 1000},
                          {"12k", 1000}, {"18446744073709551615", 18446744073709551615ull}};
    for (const auto& c : cases) {
        if (c.value == nullptr) ::unsetenv("VORNELDA_UPDATER_MAX_SIZE");
        else ::setenv("VORNELDA_UPDATER_MAX_SIZE", c.value, 1);
        EXPECT_EQ(updater_package_limit(1000), c.limit) << (c.value ? c.value : "unset");
    }
    ::unsetenv("VORNELDA_UPDATER_MAX_SIZE");
}

} // namespace
} // namespace vornelda::settings
