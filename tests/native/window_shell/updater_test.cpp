/*
 * Tests the updater from its parts up to the whole plugin. Version, feed, transport and minisign
 * signature handling are checked directly, with packages built by write_package through libarchive
 * and signed with throw-away keys from the minisign program. The plugin tests serve a feed and a
 * package from a local FileServer and install over a folder of their own. check fetches the feed
 * and remembers the offered release. download_and_install for that version must check the signed
 * comment before fetching, keep downloads within limits, and refuse bad signatures, unsafe members
 * and a build whose --version probe fails. It must also keep the earlier files in a staging
 * folder, with an undo step for a failed restart.
 */
#include <window_shell/plugins.hpp>
#include <window_shell/plugins/updater.hpp>

#include "support/fake_app.hpp"
#include "support/file_server.hpp"
#include "support/tls_server.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vornelda::testing::FakeApp;
using vornelda::testing::FileServer;
using vornelda::testing::TempDir;

// Binary mode and whole-stream iterators keep every byte; a missing file reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates parent folders first; the ofstream truncates any existing file.
void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A padding-aware encoder for the fixtures, separate from the code under test. Each full 3-byte
// group gives four characters; a 1-byte tail gives two characters and "==", a 2-byte tail three
// characters and "=". E.g. a 5-byte input gives one group plus a 2-byte tail: 8 characters.
std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // i + 2 < size stops before an incomplete group, leaving 0, 1 or 2 bytes for the tail.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The trusted comment a release signature carries: a fixed name, the version and linux-x86_64,
// separated by single spaces. The flow tests expect an exact match, so doubled spaces or extra
// words are refused.
std::string release_comment(const std::string& version) {
    return "vornelda-desktop-beta " + version + " linux-x86_64";
}

// A throw-away minisign key pair, made by the minisign program for this test.
struct SigningKey {
    fs::path secret;
    std::string pubkey;  // Base64 of the public-key file, as the updater is configured

    // Runs minisign to make a key pair without a password (-W), overwriting earlier files (-f). A
    // non-zero exit fails the test, and pubkey holds the whole .pub file in Base64.
    static SigningKey make(const fs::path& folder, const std::string& name) {
        SigningKey key;
        key.secret = folder / (name + ".key");
        const fs::path pub = folder / (name + ".pub");
        const std::string command = "minisign -G -f -W -p '" + pub.string() + "' -s '" + key.secret.string() +
                                    "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        key.pubkey = base64(read_file(pub));
        return key;
    }

    // Base64 of the .minisig file of `file`, its trusted comment naming a release as
    // scripts/make-update.sh does (none given: minisign's own).
    std::string sign(const fs::path& file, bool legacy = false,
                     std::optional<std::string> comment = release_comment("1.0.1")) const {
        const fs::path sig = file.string() + ".minisig";
        // -l makes a legacy signature over the file itself instead of over its hash.
        const std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + secret.string() +
                                    "' -m '" + file.string() + "' -x '" + sig.string() + "'" +
                                    (comment ? " -t '" + *comment + "'" : "") + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        // The whole .minisig text comes back in Base64, the form a feed carries.
        return base64(read_file(sig));
    }
};

// Writes a .tar.gz with the given members, names exactly as given.
struct Member {
    std::string name;
    char kind = 'f';  // f file, d folder, l symbolic link, h hard link, p fifo
    std::string content;  // file bytes, or the link's target
    // Permission bits only; the file type comes from kind.
    int mode = 0644;
};

// Writes a gzip-compressed pax-restricted tar with the names stored verbatim, so ../ or absolute
// names reach the unpacker unchanged. Only regular files get a size and data; links carry just
// their target.
void write_package(const fs::path& path, const std::vector<Member>& members) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_perm(e, m.mode);
        switch (m.kind) {
        case 'd': archive_entry_set_filetype(e, AE_IFDIR); break;
        case 'l':
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, m.content.c_str());
            break;
        case 'h':
            archive_entry_set_filetype(e, AE_IFREG);
            // A hard-link entry is typed regular and has no size; its target names another
            // member's path.
            archive_entry_set_hardlink(e, m.content.c_str());
            break;
        case 'p': archive_entry_set_filetype(e, AE_IFIFO); break;
        default:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        }
        archive_write_header(a, e);
        if (m.kind == 'f') archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// Every path below a folder with its content ("<dir>", "-> target" for links).
std::map<std::string, std::string> listing(const fs::path& folder) {
    std::map<std::string, std::string> out;
    // The symlink check comes before is_directory, which follows links, and the iterator does not
    // descend into directory symlinks by default; so a link is listed as its target text and never
    // entered.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const auto relative = entry.path().lexically_relative(folder).string();
        if (entry.is_symlink()) out[relative] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory()) out[relative] = "<dir>";
        else out[relative] = read_file(entry.path());
    }
    return out;
}

// Numeric parts compare as numbers (1.10.0 > 1.9.0), and a prerelease sorts below its release.
// Numeric identifiers sort below alphanumeric ones (1.0.0-1 < 1.0.0-alpha), a longer identifier
// list wins when the shared prefix is equal, and build metadata is ignored. Each pair is also
// compared reversed.
TEST(UpdaterVersions, FollowSemanticVersionPrecedence) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {
        {"1.0.1", "1.0.0", 1},          {"1.0.0", "1.0.0", 0},           {"0.9.9", "1.0.0", -1},
        {"1.10.0", "1.9.0", 1},         {"2.0.0", "1.99.99", 1},         {"1.0.0-beta", "1.0.0", -1},
        {"1.0.0-alpha", "1.0.0-beta", -1}, {"1.0.0-alpha.1", "1.0.0-alpha", 1},
        {"1.0.0-alpha.2", "1.0.0-alpha.10", -1}, {"1.0.0-1", "1.0.0-alpha", -1},
        {"1.0.0+build.5", "1.0.0", 0},  {"1.0.1-rc.1", "1.0.0", 1},
    };
    for (const auto& c : cases) {
        auto a = ws::updater::parse_version(c.a);
        auto b = ws::updater::parse_version(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        const int order = ws::updater::compare_versions(*a, *b);
        // (order > 0) - (order < 0) reduces any magnitude to -1, 0 or 1, so only the sign of
        // compare_versions matters.
        EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " vs " << c.b;
        const int reverse = ws::updater::compare_versions(*b, *a);
        EXPECT_EQ((reverse > 0) - (reverse < 0), -c.order) << c.b << " vs " << c.a;
    }
    // Refused: two or four numbers, a v prefix, leading zeros in a number or a numeric prerelease
    // identifier, an empty prerelease, non-digits and empty parts.
    for (const char* bad : {"1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.x", "", "1..0"})
        EXPECT_FALSE(ws::updater::parse_version(bad)) << bad;
}

// Only the linux-x86_64 entry is read; the darwin one is ignored even though it has no size. A
// feed with only a version parses, leaving every optional field empty.
TEST(UpdaterFeed, ReadsTheReleaseDocument) {
    auto release = ws::updater::parse_release(R"({"version": "1.0.1", "notes": "Fixes", "pub_date": "2026-01-02T03:04:05Z",
        "platforms": {"linux-x86_64": {"url": "https://h/p.tar.gz", "signature": "c2ln", "size": 1234},
                      "darwin-x86_64": {"url": "https://h/m.tar.gz", "signature": "x"}}})");
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->version, "1.0.1");
    EXPECT_EQ(release->notes, "Fixes");
    EXPECT_EQ(release->pub_date, "2026-01-02T03:04:05Z");
    EXPECT_EQ(release->url, "https://h/p.tar.gz");
    EXPECT_EQ(release->signature, "c2ln");
    EXPECT_EQ(release->size, 1234u);

    auto bare = ws::updater::parse_release(R"({"version": "2.0.0"})");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_FALSE(bare->url || bare->notes || bare->pub_date || bare->size);

    // Each must fail: non-JSON or non-object text, a missing, non-string or non-semantic version,
    // and platforms that is not an object. Also refused: a platform entry that is not an object, a
    // non-string url, a negative, string or fractional size, and non-string notes.
    for (const char* bad : {"", "<html>not found</html>", "[]", R"({"notes": "x"})", R"({"version": 1})",
                            R"({"version": "latest"})", R"({"version": "1.0.1", "platforms": []})",
                            R"({"version": "1.0.1", "platforms": {"linux-x86_64": "https://h/p"}})",
                            R"({"version": "1.0.1", "platforms": {"linux-x86_64": {"url": 5}}})",
                            R"({"version": "1.0.1", "platforms": {"linux-x86_64": {"url": "https://h/p", "size": -1}}})",
                            R"({"version": "1.0.1", "platforms": {"linux-x86_64": {"url": "https://h/p", "size": "9"}}})",
                            R"({"version": "1.0.1", "platforms": {"linux-x86_64": {"url": "https://h/p", "size": 1.5}}})",
                            R"({"version": "1.0.1", "notes": 5})"})
        EXPECT_FALSE(ws::updater::parse_release(bad)) << bad;
}

TEST(UpdaterTransport, HttpsOrThisMachineOnly) {
    for (const char* allowed : {"https://updates.example.com/latest.json", "http://127.0.0.1:8080/latest.json",
                                "http://localhost/x", "http://[::1]:9/x", "HTTPS://h/x"})
        EXPECT_TRUE(ws::updater::address_allowed(allowed)) << allowed;
    for (const char* refused : {"http://updates.example.com/latest.json", "http://127.0.0.2/x", "ftp://h/x",
                                "file:///etc/passwd", "http://127.0.0.1.example.com/x", "", "not a url"})
        EXPECT_FALSE(ws::updater::address_allowed(refused)) << refused;
}

// The body is fetched from the trusted fixture. A redirect from https to plain http is refused,
// and once the fixture's certificate is no longer trusted, the fetch fails with an error that
// mentions the certificate.
TEST(UpdaterTransport, HttpsIsCheckedAndNeverLeadsDownToPlainHttp) {
    vornelda::testing::TlsServer tls;  // trusted through SSL_CERT_FILE while it lives
    ASSERT_TRUE(tls.started()) << "the HTTPS fixture did not start";
    FileServer plain;
    ASSERT_TRUE(plain.started()) << plain.error();
    plain.write_file("latest.json", R"({"version": "9.9.9"})");

    auto trusted = ws::updater::fetch_text(tls.url("/data"), 20000);
    ASSERT_TRUE(trusted) << trusted.error();
    EXPECT_EQ(*trusted, "secure bytes");

    // A redirect from https to plain http is not followed, not even to this machine.
    auto downgraded = ws::updater::fetch_text(tls.url("/redirect?to=" + plain.url("/latest.json")), 20000);
    EXPECT_FALSE(downgraded);
    // The plain server saw no request, so the redirect was refused before any connection to it.
    EXPECT_TRUE(plain.requests().empty());

    ::unsetenv("SSL_CERT_FILE");
    // With SSL_CERT_FILE unset, the fixture's certificate is no longer trusted, and the error text
    // must contain "certificate".
    auto untrusted = ws::updater::fetch_text(tls.url("/data"), 20000);
    ASSERT_FALSE(untrusted) << *untrusted;
    EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
}

// Each test gets two fresh key pairs, release and other, and a small package file, all in its own
// temporary folder.
class UpdaterSignature : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = SigningKey::make(dir_.path(), "release");
        other_ = SigningKey::make(dir_.path(), "other");
        package_ = dir_.path() / "package.tar.gz";
        write_file(package_, "package bytes\n");
    }
    TempDir dir_;
    SigningKey key_;
    SigningKey other_;
    fs::path package_;
};

// The default signature is over the file's hash, and the legacy one (-l) is over the file itself;
// verify_signature accepts both and returns the trusted comment.
TEST_F(UpdaterSignature, AcceptsPrehashedAndLegacySignaturesOfTheRightKey) {
    EXPECT_TRUE(ws::updater::check_public_key(key_.pubkey));
    const std::string prehashed = key_.sign(package_);
    auto verified = ws::updater::verify_signature(package_, prehashed, key_.pubkey);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(*verified, release_comment("1.0.1"));
    auto legacy = ws::updater::verify_signature(package_, key_.sign(package_, true), key_.pubkey);
    ASSERT_TRUE(legacy) << legacy.error();
    EXPECT_EQ(*legacy, release_comment("1.0.1"));
    // What the signature vouches for can be read before the package is at hand.
    auto comment = ws::updater::signed_comment(prehashed, key_.pubkey);
    ASSERT_TRUE(comment) << comment.error();
    EXPECT_EQ(*comment, release_comment("1.0.1"));
}

// Each case must fail with its own message, so a caller can tell a wrong key from a changed
// package, a missing signature or undecodable input.
TEST_F(UpdaterSignature, RefusesEverySignatureThatDoesNotHold) {
    const std::string good = key_.sign(package_);
    const std::string good_text = read_file(package_.string() + ".minisig");
    const fs::path changed = dir_.path() / "changed.tar.gz";
    write_file(changed, "package bytes!\n");

    // The trusted comment (third line) changed after signing.
    std::string tampered_text = good_text;
    // Swapping the version inside the trusted comment keeps the file well formed, so only the
    // global signature over the comment can catch the change.
    const auto at = tampered_text.find(release_comment("1.0.1"));
    ASSERT_NE(at, std::string::npos);
    tampered_text.replace(at, release_comment("1.0.1").size(), release_comment("9.9.9"));

    struct Case {
        const char* what;
        fs::path file;
        std::string signature;
        std::string pubkey;
        const char* error;
    };
    const Case cases[] = {
        {"changed package", changed, good, key_.pubkey, "the signature does not match the package"},
        {"legacy, changed package", changed, key_.sign(package_, true), key_.pubkey,
         "the signature does not match the package"},
        {"missing signature", package_, "", key_.pubkey, "the package has no signature"},
        {"another key", package_, other_.sign(package_), key_.pubkey, "the package was signed with another key"},
        {"tampered trusted comment", package_, base64(tampered_text), key_.pubkey,
         "the signature's trusted comment does not match its global signature"},
        {"not a signature", package_, base64("hello"), key_.pubkey, "the signature is not a minisign signature"},
        {"not Base64", package_, "%%%", key_.pubkey, "the signature is not Base64"},
    };
    for (const auto& c : cases) {
        auto verified = ws::updater::verify_signature(c.file, c.signature, c.pubkey);
        ASSERT_FALSE(verified) << c.what;
        EXPECT_EQ(verified.error(), c.error) << c.what;
    }
    // A short Base64 string that is no public-key file is refused.
    EXPECT_FALSE(ws::updater::check_public_key("a2V5"));
}

// The package has a ./ root entry, a nested folder, a relative symlink and a hard link to another
// member. The listing shows the ./ prefix dropped, the symlink kept as a link, and the hard link
// as an ordinary file with the same bytes.
TEST(UpdaterPackage, UnpacksAPackageWithFoldersAndInnerLinks) {
    TempDir dir;
    const auto package = dir.path() / "p.tar.gz";
    write_package(package, {{"./", 'd', "", 0755},
                            {"./vornelda-desktop-beta", 'f', "#!/bin/sh\n", 0755},
                            {"./sidecar/", 'd', "", 0755},
                            {"./sidecar/server.py", 'f', "print()\n"},
                            {"./sidecar/current.py", 'l', "server.py"},
                            {"./sidecar/copy.py", 'h', "./sidecar/server.py"},
                            {"./setuid", 'f', "x", 04755}});
    const auto into = dir.path() / "new";
    fs::create_directory(into);
    auto unpacked = ws::updater::unpack_package(package, into);
    ASSERT_TRUE(unpacked) << unpacked.error();
    EXPECT_EQ(listing(into), (std::map<std::string, std::string>{{"vornelda-desktop-beta", "#!/bin/sh\n"},
                                                                 {"sidecar", "<dir>"},
                                                                 {"sidecar/server.py", "print()\n"},
                                                                 {"sidecar/current.py", "-> server.py"},
                                                                 {"sidecar/copy.py", "print()\n"},
                                                                 {"setuid", "x"}}));
    // Masking with 07777 keeps the setuid, setgid and sticky bits, so this shows 04755 arrived as
    // 0755.
    struct stat info {};
    ASSERT_EQ(::stat((into / "setuid").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((into / "vornelda-desktop-beta").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
}

// Every case must fail with the sentinel file unchanged and nothing written beside the target or
// in /tmp. Links are judged together with the members before and after them: s -> . followed by
// esc -> s/.. resolves to the parent, in either order.
TEST(UpdaterPackage, RefusesMembersThatLandOutsideItsFolder) {
    struct Case {
        const char* what;
        std::vector<Member> members;
    };
    const std::vector<Case> cases = {
        {"parent name", {{"../escaped", 'f', "x"}}},
        {"parent inside a name", {{"sidecar/../../escaped", 'f', "x"}}},
        {"absolute name", {{"/tmp/escaped-by-updater-test", 'f', "x"}}},
        {"absolute link", {{"etc", 'l', "/etc"}}},
        {"link climbing out", {{"sidecar/up", 'l', "../../escaped"}}},
        {"link then a file through it", {{"out", 'l', ".."}, {"out/escaped", 'f', "x"}}},
        {"hard link to an outside file", {{"passwd", 'h', "../escaped"}}},
        {"hard link to an absolute file", {{"passwd", 'h', "/etc/passwd"}}},
        {"fifo", {{"pipe", 'p', ""}}},
        {"a file through an inner link", {{"sidecar/", 'd', ""}, {"in", 'l', "sidecar"}, {"in/x", 'f', "x"}}},
        {"a link through a link to the top", {{"s", 'l', "."}, {"esc", 'l', "s/.."}}},
        {"the same, links in the other order", {{"esc", 'l', "s/.."}, {"s", 'l', "."}}},
        {"a file over a link", {{"l", 'l', "x"}, {"l", 'f', "x"}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir.path() / "escaped", "outside, untouched");
        const auto package = dir.path() / "p.tar.gz";
        write_package(package, c.members);
        // The target sits two levels down, so a member climbing one level would land in dir/a,
        // which is checked as well.
        const auto into = dir.path() / "a" / "new";
        fs::create_directories(into);
        auto unpacked = ws::updater::unpack_package(package, into);
        EXPECT_FALSE(unpacked) << c.what;
        EXPECT_EQ(read_file(dir.path() / "escaped"), "outside, untouched") << c.what;
        EXPECT_FALSE(fs::exists(dir.path() / "a" / "escaped")) << c.what;
        EXPECT_FALSE(fs::exists("/tmp/escaped-by-updater-test")) << c.what;
    }
}

// swap_folders exchanges the two folders' contents: the installed path gets the new build, and the
// staging path keeps the old one.
TEST(UpdaterPackage, SwapsTheFoldersAndKeepsThePreviousOne) {
    TempDir dir;
    write_file(dir.path() / "app" / "exe", "old");
    write_file(dir.path() / "staging" / "app" / "exe", "new");
    auto swapped = ws::updater::swap_folders(dir.path() / "staging" / "app", dir.path() / "app");
    ASSERT_TRUE(swapped) << swapped.error();
    EXPECT_EQ(read_file(dir.path() / "app" / "exe"), "new");
    EXPECT_EQ(read_file(dir.path() / "staging" / "app" / "exe"), "old");
}

// The plugin against a feed and packages on a local server, installing over a folder of its own.
class FakeServices final : public ws::ShellServices {
public:
    explicit FakeServices(fs::path root) : app_(std::make_shared<FakeApp>(root)) {}
    ws::AppHandlePtr app() override { return app_; }
    const ws::Context& context() const override { return context_; }
    ws::FsScope& fs_scope() override { return scope_; }
    void run_on_main_thread(std::function<void()> work) override { work(); }
    void* main_window() override { return nullptr; }
    // exit and restart do nothing here, so an install can never end the test process.
    void exit(int) override {}
    void restart(std::function<void(std::string)>) override {}
    // Keeps every undo step the plugin registers, so a test can count them or run one to act out a
    // failed restart.
    void on_failed_restart(std::function<std::expected<void, std::string>()> undo) override {
        undo_steps.push_back(std::move(undo));
    }
    std::shared_ptr<FakeApp> app_;
    ws::Context context_;
    ws::FsScope scope_;
    std::vector<std::function<std::expected<void, std::string>()>> undo_steps;
};

// The invocation ends in an inner scope before the future is read, so an unanswered call gets the
// destructor's error instead of hanging the test.
ws::Answer call(ws::Plugin& plugin, const std::string& command, json args) {
    std::promise<ws::Answer> answered;
    auto future = answered.get_future();
    {
        ws::Invocation invocation("plugin:updater|" + command, std::move(args), std::nullopt, nullptr, "main",
                                  [&answered](ws::Answer answer) { answered.set_value(std::move(answer)); });
        EXPECT_TRUE(plugin.handle(command, invocation)) << command;
    }
    return future.get();
}

// A build of the application as the version probe sees it: it prints its version when asked.
std::string program(const std::string& version) {
    // Prints the version only when the sole argument is --version; otherwise the failed [ test
    // makes the script exit with status 1, which the probe cases rely on.
    return "#!/bin/sh\n[ \"$*\" = --version ] && echo " + version + "\n";
}

class UpdaterPluginFlow : public ::testing::Test {
protected:
    // Builds an installed folder opt/app with an old executable and sidecar file, sets the running
    // version to 1.0.0 with the local feed and the fresh key, and creates the plugin for that
    // executable.
    void SetUp() override {
        ASSERT_TRUE(server_.started()) << server_.error();
        key_ = SigningKey::make(dir_.path(), "release");
        install_ = dir_.path() / "opt" / "app";
        write_file(install_ / "vornelda-desktop-beta", "old executable");
        // owner_all replaces the permissions, leaving the old executable readable, writable and
        // executable by its owner only.
        fs::permissions(install_ / "vornelda-desktop-beta", fs::perms::owner_all);
        write_file(install_ / "sidecar" / "server.py", "old server");
        services_.context_.config.version = "1.0.0";
        services_.context_.config.plugins = {
            {"updater", {{"endpoints", {server_.url("/latest.json")}}, {"pubkey", key_.pubkey}}}};
        plugin_ = make_plugin();
    }

    // package_limit defaults to the updater's own; one test passes a smaller one. initialize must
    // succeed for every configuration made here.
    std::unique_ptr<ws::Plugin> make_plugin(std::uint64_t package_limit = ws::updater::default_package_limit) {
        auto plugin = ws::updater_plugin(install_ / "vornelda-desktop-beta", package_limit);
        auto ready = plugin->initialize(services_);
        EXPECT_TRUE(ready) << ready.error();
        return plugin;
    }

    // The package file in the server's root, served at /p.tar.gz.
    fs::path package() const { return server_.root() / "p.tar.gz"; }

    // A feed that offers the package as `version`, with this signature (none when empty) and,
    // when given, its size.
    void publish_feed(const std::string& version, const std::string& signature,
                      std::optional<std::uint64_t> size = std::nullopt) {
        json entry = {{"url", server_.url("/p.tar.gz")}};
        // The key is left out rather than set to an empty string, and that is what makes a feed
        // unsigned.
        if (!signature.empty()) entry["signature"] = signature;
        if (size) entry["size"] = *size;
        server_.write_file("latest.json", json{{"version", version},
                                                {"notes", "n"},
                                                {"pub_date", "2026-01-01T00:00:00Z"},
                                                {"platforms", {{"linux-x86_64", entry}}}}
                                              .dump());
    }

    // Publishes a package with the given members, signed as the release `version`, and a feed
    // offering it as that version.
    void publish(const std::string& version, const std::vector<Member>& members, bool sign = true,
                 const std::string& signature_override = "") {
        // A non-empty signature_override wins; otherwise sign=false publishes no signature at all.
        // The trusted comment names the same version the feed offers.
        write_package(package(), members);
        const std::string signature = signature_override.empty()
                                          ? (sign ? key_.sign(package(), false, release_comment(version)) : "")
                                          : signature_override;
        publish_feed(version, signature);
    }

    // A build that passes the version probe for version, plus a changed sidecar file.
    std::vector<Member> new_version(const std::string& version = "1.0.1") const {
        return {{"vornelda-desktop-beta", 'f', program(version), 0755}, {"sidecar/server.py", 'f', "new server"}};
    }

    std::vector<json> events() const {
        std::vector<json> out;
        // Every payload sent on the update-events channel, parsed as JSON, in order.
        for (const auto& payload : services_.app_->payloads("update-events")) out.push_back(json::parse(payload));
        return out;
    }

    // What lies beside the installed folder, by name, in order.
    std::vector<std::string> beside_install() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(install_.parent_path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The staging folders beside the installed one.
    std::vector<fs::path> staging_folders() const {
        std::vector<fs::path> found;
        // Staging folders are named .app.update- plus a suffix, next to the installed folder app.
        for (const auto& name : beside_install())
            if (name.starts_with(".app.update-")) found.push_back(install_.parent_path() / name);
        return found;
    }

    // Installs what the feed offers; the answer.
    ws::Answer install(const std::string& version) {
        // download_and_install accepts only a version the latest check offered, so check runs
        // first.
        auto found = call(*plugin_, "check", json::object());
        EXPECT_EQ(found.kind, ws::Answer::Kind::json) << found.text;
        return call(*plugin_, "download_and_install", {{"version", version}});
    }

    FileServer server_;
    TempDir dir_;
    // services_ is declared after dir_, so dir_ is constructed first and its path is ready here.
    FakeServices services_{dir_.path() / "app-root"};
    SigningKey key_;
    fs::path install_;
    std::unique_ptr<ws::Plugin> plugin_;
};

// check answers the offered release, with currentVersion taken from the config and the feed's raw
// JSON. A version equal to or older than the running one (1.0.0-rc.1 is older) answers null. A
// failed fetch or a garbled feed is an error starting with a fixed phrase, and a feed with no
// linux-x86_64 package is an error naming the version.
TEST_F(UpdaterPluginFlow, ChecksTheFeedAgainstTheRunningVersion) {
    publish("1.0.1", new_version());
    auto found = call(*plugin_, "check", {{"timeout", 30000}});
    ASSERT_EQ(found.kind, ws::Answer::Kind::json) << found.text;
    auto update = json::parse(found.text);
    EXPECT_EQ(update["version"], "1.0.1");
    EXPECT_EQ(update["currentVersion"], "1.0.0");
    EXPECT_EQ(update["notes"], "n");
    EXPECT_EQ(update["date"], "2026-01-01T00:00:00Z");
    EXPECT_EQ(update["rawJson"]["platforms"]["linux-x86_64"]["url"], server_.url("/p.tar.gz"));

    for (const char* same_or_older : {"1.0.0", "0.9.0", "1.0.0-rc.1"}) {
        publish(same_or_older, new_version());
        auto answer = call(*plugin_, "check", json::object());
        EXPECT_EQ(answer.text, "null") << same_or_older;
    }

    // The feed answers 404, and the status code must appear in the message.
    server_.set_rule("/latest.json", {{"status", 404}});
    auto missing = call(*plugin_, "check", json::object());
    ASSERT_EQ(missing.kind, ws::Answer::Kind::error);
    EXPECT_TRUE(missing.text.starts_with("Could not fetch a valid release JSON")) << missing.text;
    EXPECT_NE(missing.text.find("404"), std::string::npos) << missing.text;

    server_.clear_rules();
    server_.write_file("latest.json", "<html>no</html>");
    auto garbled = call(*plugin_, "check", json::object());
    ASSERT_EQ(garbled.kind, ws::Answer::Kind::error);
    EXPECT_TRUE(garbled.text.starts_with("Could not fetch a valid release JSON")) << garbled.text;

    server_.write_file("latest.json", R"({"version": "1.0.1"})");
    auto no_package = call(*plugin_, "check", json::object());
    ASSERT_EQ(no_package.kind, ws::Answer::Kind::error);
    EXPECT_EQ(no_package.text, "the release 1.0.1 has no package for linux-x86_64");
}

TEST_F(UpdaterPluginFlow, AFeedThatStallsEndsWithinTheTimeout) {
    publish("1.0.1", new_version());
    server_.set_rule("/latest.json", {{"stall", 10}});
    // The timeout of 1000 must end the call with the fetch error instead of waiting out the stall.
    auto answer = call(*plugin_, "check", {{"timeout", 1000}});
    ASSERT_EQ(answer.kind, ws::Answer::Kind::error);
    EXPECT_TRUE(answer.text.starts_with("Could not fetch a valid release JSON")) << answer.text;
}

// After the install, the folder holds exactly the new files, and the package file is gone. One
// staging folder remains, whose previous subfolder holds the old listing, and one undo step is
// registered.
TEST_F(UpdaterPluginFlow, InstallsASignedPackageInPlaceAndReportsTheDownload) {
    const auto before = listing(install_);
    publish("1.0.1", new_version());
    auto found = json::parse(call(*plugin_, "check", json::object()).text);
    auto installed =
        call(*plugin_, "download_and_install", {{"version", found["version"]}, {"onEvent", "update-events"}});
    ASSERT_EQ(installed.kind, ws::Answer::Kind::json) << installed.text;
    EXPECT_EQ(listing(install_), (std::map<std::string, std::string>{{"vornelda-desktop-beta", program("1.0.1")},
                                                                     {"sidecar", "<dir>"},
                                                                     {"sidecar/server.py", "new server"}}));
    // The version that runs stays whole beside it (the process runs from there until it
    // restarts); the downloaded package does not.
    auto kept = staging_folders();
    ASSERT_EQ(kept.size(), 1u);
    // One more than before: the previous folder itself, whose entries carry the previous/ prefix.
    EXPECT_EQ(listing(kept[0]).size(), before.size() + 1);
    EXPECT_EQ(listing(kept[0] / "previous"), before);
    EXPECT_EQ(services_.undo_steps.size(), 1u);

    // Started carries the content length, a run of Progress chunks adds up to the package size,
    // and Finished closes the stream.
    const auto seen = events();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front()["event"], "Started");
    EXPECT_EQ(seen.front()["data"]["contentLength"], fs::file_size(server_.root() / "p.tar.gz"));
    std::uint64_t total = 0;
    // Indices 1 to size − 2 skip the first and last events.
    for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(seen[i]["event"], "Progress");
        total += seen[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(total, fs::file_size(server_.root() / "p.tar.gz"));
    EXPECT_EQ(seen.back(), json({{"event", "Finished"}}));

    // A download whose size the server does not announce starts without a length; a size that
    // the feed gives is met.
    services_.app_->clear_events();
    // The second package has no sidecar, and the sidecar folder must vanish, so the whole folder
    // is replaced rather than merged.
    write_package(package(), {{"vornelda-desktop-beta", 'f', program("1.0.2"), 0755}});
    publish_feed("1.0.2", key_.sign(package(), false, release_comment("1.0.2")), fs::file_size(package()));
    server_.set_rule("/p.tar.gz", {{"no_content_length", true}});
    found = json::parse(call(*plugin_, "check", json::object()).text);
    installed = call(*plugin_, "download_and_install", {{"version", found["version"]}, {"onEvent", "update-events"}});
    ASSERT_EQ(installed.kind, ws::Answer::Kind::json) << installed.text;
    EXPECT_EQ(read_file(install_ / "vornelda-desktop-beta"), program("1.0.2"));
    EXPECT_FALSE(fs::exists(install_ / "sidecar"));
    ASSERT_FALSE(events().empty());
    // Without a Content-Length header, Started carries an empty data object.
    EXPECT_EQ(events().front(), json({{"event", "Started"}, {"data", json::object()}}));
}

// After each failure the installed folder is unchanged and only app stays beside it, so any
// staging folder made along the way is removed.
TEST_F(UpdaterPluginFlow, ABadOrMissingSignatureOrAFaultyPackageChangesNothing) {
    const auto before = listing(install_);
    SigningKey stranger = SigningKey::make(dir_.path(), "stranger");
    const auto elsewhere = dir_.path() / "elsewhere.tar.gz";
    write_package(elsewhere, {{"something-else", 'f', "y"}});
    struct Case {
        const char* what;
        std::function<void()> publish;
        const char* error_start;
    };
    // A stranger's key is reported as another key, while the right key over another package is
    // reported as a mismatch.
    const Case cases[] = {
        {"signed by another key", [&] { publish("1.0.1", new_version(), true, stranger.sign(elsewhere)); },
         "the update's signature could not be verified: the package was signed with another key"},
        {"signature of another package", [&] { publish("1.0.1", new_version(), true, key_.sign(elsewhere)); },
         "the update's signature could not be verified: the signature does not match the package"},
        {"no signature", [&] { publish("1.0.1", new_version(), false); }, "the update has no signature"},
        {"member outside", [&] { publish("1.0.1", {{"vornelda-desktop-beta", 'f', "x", 0755}, {"../evil", 'f', "x"}}); },
         "the update package has a member that lands outside its folder: ../evil"},
        {"no executable", [&] { publish("1.0.1", {{"sidecar/server.py", 'f', "x"}}); },
         "the update package has no executable vornelda-desktop-beta"},
        {"package missing", [&] {
             publish("1.0.1", new_version());
             server_.set_rule("/p.tar.gz", {{"status", 404}});
         },
         "the update could not be downloaded: the server answered 404"},
    };
    for (const auto& c : cases) {
        server_.clear_rules();
        c.publish();
        auto found = call(*plugin_, "check", json::object());
        ASSERT_EQ(found.kind, ws::Answer::Kind::json) << c.what << ": " << found.text;
        // 1.0.1 is what check offered, so each failure comes from the package or its download.
        auto answer = call(*plugin_, "download_and_install", {{"version", "1.0.1"}});
        ASSERT_EQ(answer.kind, ws::Answer::Kind::error) << c.what;
        EXPECT_TRUE(answer.text.starts_with(c.error_start)) << c.what << ": " << answer.text;
        EXPECT_EQ(listing(install_), before) << c.what;
        EXPECT_EQ(beside_install(), std::vector<std::string>{"app"}) << c.what;
        EXPECT_FALSE(fs::exists(dir_.path() / "evil")) << c.what;
    }
    // Only what the latest check offered installs: another version, or one that a later check
    // no longer offers, is refused.
    server_.clear_rules();
    publish("1.0.1", new_version());
    ASSERT_EQ(call(*plugin_, "check", json::object()).kind, ws::Answer::Kind::json);
    // 1.0.2 was never offered.
    EXPECT_EQ(call(*plugin_, "download_and_install", {{"version", "1.0.2"}}).text,
              "the update is unknown; check for updates again");
    // The later check offers nothing newer, which drops the earlier 1.0.1 offer.
    publish("1.0.0", new_version());
    ASSERT_EQ(call(*plugin_, "check", json::object()).text, "null");
    EXPECT_EQ(call(*plugin_, "download_and_install", {{"version", "1.0.1"}}).text,
              "the update is unknown; check for updates again");
    EXPECT_EQ(listing(install_), before);
}

// The comment is read from the feed's signature before downloading, and the empty request list
// shows the package was never fetched. The expected comment is built from the fixed name, the
// offered version and linux-x86_64, and the message quotes both.
TEST_F(UpdaterPluginFlow, APackageSignedAsAnotherReleaseIsRefusedBeforeItIsDownloaded) {
    const auto before = listing(install_);
    write_package(package(), new_version("0.9.0"));
    const std::optional<std::string> comments[] = {
        release_comment("0.9.0"),                              // an older release, offered as new
        "vornelda-desktop-beta 9.9.9 darwin-x86_64",           // another platform's package
        "another-app 9.9.9 linux-x86_64",                      // another application's package
        "vornelda-desktop-beta 9.9.9 linux-x86_64 extra",
        "vornelda-desktop-beta  9.9.9 linux-x86_64",
        "version 9.9.9",
        std::nullopt,                                          // minisign's own comment names no release
    };
    for (const auto& comment : comments) {
        const std::string what = comment.value_or("minisign's comment");
        // Requests are cleared for each case, so the empty check sees only this install.
        server_.clear_requests();
        const std::string signature = key_.sign(package(), false, comment);
        publish_feed("9.9.9", signature);
        auto answer = install("9.9.9");
        ASSERT_EQ(answer.kind, ws::Answer::Kind::error) << what;
        // signed_comment reads the comment from the signature alone, so the expected text matches
        // whatever minisign wrote, its default comment included.
        const std::string signed_as = *ws::updater::signed_comment(signature, key_.pubkey);
        EXPECT_EQ(answer.text, "the update is signed as \"" + signed_as +
                                   "\", not as \"vornelda-desktop-beta 9.9.9 linux-x86_64\"")
            << what;
        EXPECT_TRUE(server_.requests_for("/p.tar.gz").empty()) << what;
        EXPECT_EQ(listing(install_), before) << what;
        EXPECT_EQ(beside_install(), std::vector<std::string>{"app"}) << what;
    }
}

// The unpacked executable is run with --version. An exec failure, a non-zero exit, a signal, or
// output without a version each stop the install with their own message, leave no staging folder
// and register no undo step.
TEST_F(UpdaterPluginFlow, ANewBuildThatDoesNotStartIsNotInstalled) {
    const auto before = listing(install_);
    struct Case {
        const char* what;
        std::string executable;
        const char* error;
    };
    const Case cases[] = {
        {"a text file without a shebang", "not a program\n", "the new version does not start: Exec format error"},
        {"a program that fails", "#!/bin/sh\nexit 3\n", "the new version does not start: exit status 3"},
        {"a program that is killed", "#!/bin/sh\nkill -9 $$\n", "the new version does not start: signal 9"},
        {"a program that prints no version", "#!/bin/sh\necho ready\n",
         "the new version does not start: it printed no version"},
        {"a program that knows no version probe", "#!/bin/sh\n[ $# -eq 0 ] && echo 1.0.1\n",
         "the new version does not start: exit status 1"},
    };
    for (const auto& c : cases) {
        publish("1.0.1", {{"vornelda-desktop-beta", 'f', c.executable, 0755}, {"sidecar/server.py", 'f', "new"}});
        auto answer = install("1.0.1");
        ASSERT_EQ(answer.kind, ws::Answer::Kind::error) << c.what;
        EXPECT_EQ(answer.text, c.error) << c.what;
        EXPECT_EQ(listing(install_), before) << c.what;
        EXPECT_EQ(beside_install(), std::vector<std::string>{"app"}) << c.what;
        EXPECT_TRUE(services_.undo_steps.empty()) << c.what;
    }
}

TEST_F(UpdaterPluginFlow, ThePreviousVersionGoesBackWhenTheRestartCannotStartTheNewOne) {
    const auto before = listing(install_);
    publish("1.0.1", new_version());
    ASSERT_EQ(install("1.0.1").kind, ws::Answer::Kind::json);
    ASSERT_EQ(read_file(install_ / "vornelda-desktop-beta"), program("1.0.1"));
    ASSERT_EQ(services_.undo_steps.size(), 1u);

    // Running the undo step puts the previous version back and removes the staging folder.
    auto undone = services_.undo_steps[0]();
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(listing(install_), before);
    EXPECT_EQ(beside_install(), std::vector<std::string>{"app"});
    // It runs once: a second call finds nothing to put back and leaves the folder as it is.
    EXPECT_FALSE(services_.undo_steps[0]());
    EXPECT_EQ(listing(install_), before);
}

TEST_F(UpdaterPluginFlow, ThePackageDownloadStopsAtItsLimit) {
    const auto before = listing(install_);
    constexpr std::uint64_t limit = 64 * 1024;
    plugin_ = make_plugin(limit);
    // 32ull << 20 is 32 × 1,048,576 = 33,554,432 bytes, 512 times the 65,536-byte limit.
    constexpr std::uint64_t endless = 32ull << 20;  // far beyond every limit here
    publish("1.0.1", new_version());
    const std::string signature = key_.sign(package(), false, release_comment("1.0.1"));
    const std::uint64_t size = fs::file_size(package());
    struct Case {
        const char* what;
        std::optional<std::uint64_t> feed_size;
        json rule;
        std::string error;
    };
    // Without a feed size, the plugin's limit applies whether or not the server announces a
    // length. With a feed size, that size is the cap, and a shorter body is reported with both
    // counts.
    const Case cases[] = {
        {"an answer without a length that does not end", std::nullopt,
         {{"generate", {{"size", endless}}}, {"no_content_length", true}},
         "the package is larger than " + std::to_string(limit) + " bytes"},
        {"an announced length above the limit", std::nullopt, {{"generate", {{"size", endless}}}},
         "the package is larger than " + std::to_string(limit) + " bytes"},
        {"more bytes than the feed gives", size, {{"generate", {{"size", endless}}}, {"no_content_length", true}},
         "the package is larger than " + std::to_string(size) + " bytes"},
        {"fewer bytes than the feed gives", size + 100, json::object(),
         "the package has " + std::to_string(size) + " bytes, not the " + std::to_string(size + 100) +
             " the feed gives"},
    };
    for (const auto& c : cases) {
        publish_feed("1.0.1", signature, c.feed_size);
        // A rule set here replaces the previous case's rule for the package.
        server_.set_rule("/p.tar.gz", c.rule);
        auto answer = install("1.0.1");
        ASSERT_EQ(answer.kind, ws::Answer::Kind::error) << c.what;
        EXPECT_EQ(answer.text, "the update could not be downloaded: " + c.error) << c.what;
        EXPECT_EQ(listing(install_), before) << c.what;
        // The part that came is gone with its staging folder.
        EXPECT_EQ(beside_install(), std::vector<std::string>{"app"}) << c.what;
    }
    // The same package within the limit and the feed's size installs.
    server_.clear_rules();
    // The real package under the limit and matching the feed's size goes through once the rules
    // are cleared.
    publish_feed("1.0.1", signature, size);
    auto answer = install("1.0.1");
    EXPECT_EQ(answer.kind, ws::Answer::Kind::json) << answer.text;
}

// Leftover staging folders are removed when the plugin is created and again during an install.
// Only folders whose names match the updater's pattern, and which are real folders rather than
// symlinks and not held by a flock, are removed. Ten minutes old is stale, one minute is kept, and
// a finished one holding only previous goes at once.
TEST_F(UpdaterPluginFlow, LeftoverStagingFoldersGoAtTheNextStartAndTheNextUpdate) {
    const fs::path beside = install_.parent_path();
    const auto age = [](const fs::path& path, std::chrono::minutes by) {
        fs::last_write_time(path, fs::file_time_type::clock::now() - by);
    };
    const auto plant = [&](const std::string& name, std::chrono::minutes old) {
        write_file(beside / name / "package.tar.gz", "the part of a download");
        age(beside / name, old);
    };
    using std::chrono::minutes;
    plant(".app.update-Stale1", minutes(10));  // a killed update's
    plant(".app.update-Young1", minutes(1));   // may be one that has just begun
    plant(".app.update-Held01", minutes(10));  // one that a running process holds
    write_file(beside / ".app.update-Done01" / "previous" / "vornelda-desktop-beta", "replaced");  // a finished one's
    plant(".app.update-TooLong", minutes(10));  // not a name the updater makes
    plant(".other.update-Stale2", minutes(10));
    write_file(dir_.path() / "elsewhere" / "keep", "not ours");
    age(dir_.path() / "elsewhere", minutes(10));
    fs::create_directory_symlink(dir_.path() / "elsewhere", beside / ".app.update-Link01");
    const int held = ::open((beside / ".app.update-Held01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // LOCK_NB makes flock fail at once instead of waiting; the lock stands for a running process
    // that still uses the folder.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    // The next start.
    plugin_ = make_plugin();
    // Stale1 and Done01 are gone; the young, held, linked, misnamed and foreign ones stay.
    EXPECT_EQ(beside_install(), (std::vector<std::string>{".app.update-Held01", ".app.update-Link01",
                                                          ".app.update-TooLong", ".app.update-Young1",
                                                          ".other.update-Stale2", "app"}));
    EXPECT_EQ(read_file(dir_.path() / "elsewhere" / "keep"), "not ours");

    // The next update, once the holder has let go and the young one has aged.
    ::close(held);
    age(beside / ".app.update-Young1", minutes(10));
    publish("1.0.1", new_version());
    ASSERT_EQ(install("1.0.1").kind, ws::Answer::Kind::json);
    const auto left = beside_install();
    const std::vector<std::string> kept = {".app.update-Link01", ".app.update-TooLong", ".other.update-Stale2", "app"};
    std::vector<std::string> added;
    // set_difference needs both lists sorted; beside_install sorts its names, and kept is written
    // in sorted order.
    std::set_difference(left.begin(), left.end(), kept.begin(), kept.end(), std::back_inserter(added));
    EXPECT_EQ(left.size(), kept.size() + 1) << "all that is kept, and the new update's own staging folder";
    ASSERT_EQ(added.size(), 1u);
    // The new install's own staging folder holds previous, as in the install test.
    EXPECT_TRUE(fs::exists(beside / added[0] / "previous"));
    EXPECT_EQ(read_file(dir_.path() / "elsewhere" / "keep"), "not ours");
}

// initialize accepts https or a local http endpoint with a usable key. A remote http endpoint, an
// empty key, or a key file that is not Ed25519 each fail with their own message. The same plugin
// is initialized again for every case.
TEST(UpdaterPlugin, RefusesAPlainHttpFeedElsewhereAndAnUnusableKey) {
    TempDir dir;
    FakeServices services(dir.path());
    services.context_.config.version = "1.0.0";
    SigningKey key = SigningKey::make(dir.path(), "k");
    auto plugin = ws::updater_plugin(dir.path() / "exe");
    struct Case {
        const char* endpoint;
        std::string pubkey;
        const char* error;  // empty: accepted
    };
    const Case cases[] = {
        {"https://h/latest.json", key.pubkey, ""},
        {"http://127.0.0.1:9/latest.json", key.pubkey, ""},
        {"http://h/latest.json", key.pubkey, "update endpoints must be https addresses"},
        {"https://h/latest.json", "", "the updater has no public key"},
        {"https://h/latest.json", base64("untrusted comment: x\nAAAA\n"),
         "the updater's public key is not usable: the public key is not an Ed25519 minisign key"},
    };
    for (const auto& c : cases) {
        services.context_.config.plugins = {{"updater", {{"endpoints", {c.endpoint}}, {"pubkey", c.pubkey}}}};
        auto ready = plugin->initialize(services);
        if (std::string(c.error).empty()) EXPECT_TRUE(ready) << c.endpoint << ": " << ready.error();
        else EXPECT_EQ(ready ? std::string("accepted") : ready.error(), c.error) << c.endpoint;
    }
}

} // namespace
