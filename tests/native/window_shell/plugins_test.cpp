/*
 * Exercises the built-in fs, shell, store, process and updater plugins through the same handle
 * entry point the shell uses. FakeServices stands in for ws::ShellServices: main-thread work runs
 * at once, exit and restart are only recorded, and the app handle is a FakeApp over a temporary
 * root. call() wraps each command in a ws::Invocation named plugin:<name>|<command> and waits on a
 * promise for the Answer, so tests read its kind, text or bytes directly.
 */
#include <window_shell/plugins.hpp>

#include "support/fake_app.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

namespace {

using nlohmann::json;
using vornelda::testing::FakeApp;
using vornelda::testing::TempDir;

// run_on_main_thread runs the work inline on the calling thread, so no event loop is needed;
// restart only counts calls and keeps the failure callback, so a test can trigger that failure
// later.
class FakeServices final : public ws::ShellServices {
public:
    explicit FakeServices(std::filesystem::path root) : app_(std::make_shared<FakeApp>(root)) {}
    ws::AppHandlePtr app() override { return app_; }
    const ws::Context& context() const override { return context_; }
    ws::FsScope& fs_scope() override { return scope_; }
    void run_on_main_thread(std::function<void()> work) override { work(); }
    void* main_window() override { return nullptr; }
    void exit(int code) override { exit_code = code; }
    void restart(std::function<void(std::string)> failed) override {
        ++restarts;
        pending_restart = std::move(failed);
    }
    // Undo steps for a failed restart are dropped here; the updater tests use a FakeServices that
    // keeps them.
    void on_failed_restart(std::function<std::expected<void, std::string>()>) override {}

    std::shared_ptr<FakeApp> app_;
    ws::Context context_;
    ws::FsScope scope_;
    int exit_code = -1;
    int restarts = 0;
    std::function<void(std::string)> pending_restart;  // how the last restart would report a failure
};

// The invocation lives in an inner scope and is destroyed before future.get(), so a handler that
// never answers still triggers the destructor's error answer instead of blocking the test. Since
// an invocation answers only once, set_value runs at most once.
ws::Answer call(ws::Plugin& plugin, const std::string& command, json args,
                std::optional<ws::Bytes> bytes = std::nullopt) {
    std::promise<ws::Answer> answered;
    auto future = answered.get_future();
    {
        ws::Invocation invocation("plugin:" + std::string(plugin.name()) + "|" + command, std::move(args),
                                  std::move(bytes), nullptr, "main",
                                  [&answered](ws::Answer answer) { answered.set_value(std::move(answer)); });
        // A false result from handle means the plugin did not take the command.
        EXPECT_TRUE(plugin.handle(command, invocation)) << command;
    }
    return future.get();
}

// Only the cache folder is allowed. The bytes travel as a raw payload rather than JSON, and
// read_file answers with kind bytes holding the same 1000 bytes.
TEST(FsPlugin, WritesAndReadsRawBytesInsideTheScopeAndRefusesTheRest) {
    TempDir root;
    FakeServices services(root.path());
    const auto cache = root.path() / "cache";
    std::filesystem::create_directories(cache);
    services.scope_.allow_folder(cache, true);
    auto fs = ws::fs_plugin();
    ASSERT_TRUE(fs->initialize(services).has_value());

    ws::Bytes bytes;
    // i % 256 cycles through every byte value, so any text conversion along the way would change
    // the data and fail the comparison.
    for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<std::byte>(i % 256));
    const auto file = (cache / "pptx" / "a.bin").string();
    EXPECT_EQ(call(*fs, "mkdir", {{"path", (cache / "pptx").string()}, {"options", {{"recursive", true}}}}).text,
              "null");
    EXPECT_EQ(call(*fs, "exists", {{"path", file}}).text, "false");
    auto written = call(*fs, "write_file", {{"path", file}}, bytes);
    EXPECT_EQ(written.kind, ws::Answer::Kind::json) << written.text;
    EXPECT_EQ(call(*fs, "exists", {{"path", file}}).text, "true");
    auto read = call(*fs, "read_file", {{"path", file}});
    ASSERT_EQ(read.kind, ws::Answer::Kind::bytes);
    EXPECT_EQ(read.bytes, bytes);

    // Reads, existence checks and folder creation outside the scope all fail with the same
    // message, which names the path.
    for (const std::string command : {"read_file", "exists", "mkdir"}) {
        auto refused = call(*fs, command, {{"path", "/etc/passwd"}});
        EXPECT_EQ(refused.kind, ws::Answer::Kind::error);
        EXPECT_EQ(refused.text, "forbidden path: /etc/passwd");
    }
    // A write outside the scope is refused and must not create the file either.
    auto refused_write = call(*fs, "write_file", {{"path", (root.path() / "outside.bin").string()}}, bytes);
    EXPECT_EQ(refused_write.kind, ws::Answer::Kind::error);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "outside.bin"));
}

// A symlink inside the scope that points outside must not be written through, and a FIFO or a
// folder must get an error answer instead of being opened as a file.
TEST(FsPlugin, NeitherFollowsAPlantedLinkNorWaitsOnAPipe) {
    TempDir root;
    FakeServices services(root.path());
    const auto cache = root.path() / "cache";
    std::filesystem::create_directories(cache);
    services.scope_.allow_folder(cache, true);
    auto fs = ws::fs_plugin();
    ASSERT_TRUE(fs->initialize(services).has_value());
    const ws::Bytes bytes{std::byte{1}, std::byte{2}};

    // A link pointing nowhere yet, out of the scope: writing through it would create the target.
    std::filesystem::create_symlink(root.path() / "outside.bin", cache / "dangling.pptx");
    auto written = call(*fs, "write_file", {{"path", (cache / "dangling.pptx").string()}}, bytes);
    EXPECT_EQ(written.kind, ws::Answer::Kind::error);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "outside.bin"));

    // A pipe waits for a writer that never comes; the call must be answered at once instead.
    const auto fifo = cache / "page.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string command : {"read_file", "write_file"}) {
        SCOPED_TRACE(command);
        // The call runs on another thread, so a call stuck opening the FIFO is detected by the
        // bounded wait instead of hanging the whole test.
        auto answer = std::async(std::launch::async, [&] {
            return command == "read_file" ? call(*fs, command, {{"path", fifo.string()}})
                                          : call(*fs, command, {{"path", fifo.string()}}, bytes);
        });
        if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << command << " waits on the pipe";
            // Let the blocked call go so the test can end: a writer that leaves at once, or a
            // reader that stays until the write is done.
            const bool reading = command == "read_file";
            // O_NONBLOCK keeps this open from blocking too; opening the write end non-blocking
            // fails when no reader is there, which is why each close checks other >= 0.
            const int other = ::open(fifo.c_str(), (reading ? O_WRONLY : O_RDONLY) | O_NONBLOCK);
            if (reading && other >= 0) ::close(other);
            answer.wait();
            if (!reading && other >= 0) ::close(other);
            continue;
        }
        auto refused = answer.get();
        EXPECT_EQ(refused.kind, ws::Answer::Kind::error);
        // The refusal names the path and arrives without any other process opening the pipe.
        EXPECT_EQ(refused.text, "not a regular file: " + fifo.string());
    }

    // A folder in the scope is not a file either.
    auto folder = call(*fs, "read_file", {{"path", cache.string()}});
    EXPECT_EQ(folder.kind, ws::Answer::Kind::error);
}

TEST(ShellPlugin, OpensOnlyMailTelephoneAndWebAddresses) {
    struct Case {
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.com/page", true}, {"http://x.y", true},        {"mailto:someone@example.com", true},
        {"tel:12345", true},                {"https://", false},         {"file:///etc/passwd", false},
        {"/home/user/slides.pptx", false},  {"javascript:alert(1)", false}, {"HTTPS://example.com", false},
        {"ftp://example.com", false},       {"mailto:", false},          {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ws::shell_open_allowed(c.address), c.allowed) << c.address;
}

// The store path is relative to root/data, and a path that climbs out with .. is refused. get
// answers the stored JSON value, so the string comes back in quotes.
TEST(StorePlugin, KeepsValuesInAJsonFileOfTheDataFolder) {
    TempDir root;
    FakeServices services(root.path());
    auto store = ws::store_plugin();
    ASSERT_TRUE(store->initialize(services).has_value());
    EXPECT_EQ(call(*store, "set", {{"path", "prefs.json"}, {"key", "theme"}, {"value", "dark"}}).text, "null");
    EXPECT_EQ(call(*store, "get", {{"path", "prefs.json"}, {"key", "theme"}}).text, "\"dark\"");
    std::ifstream in(root.path() / "data" / "prefs.json");
    EXPECT_EQ(json::parse(in)["theme"], "dark");
    EXPECT_EQ(call(*store, "get", {{"path", "../escape.json"}, {"key", "x"}}).kind, ws::Answer::Kind::error);
}

// The invocation goes out of scope at once, yet no answer arrives until the stored failure
// callback runs, which then answers with its text as an error. A restart that succeeds therefore
// never answers.
TEST(ProcessPlugin, ARestartIsAnsweredOnlyWhenItCannotStartAndThenWithWhy) {
    TempDir root;
    FakeServices services(root.path());
    auto process = ws::process_plugin();
    ASSERT_TRUE(process->initialize(services).has_value());
    std::optional<ws::Answer> answer;
    {
        ws::Invocation invocation("plugin:process|restart", json::object(), std::nullopt, nullptr, "main",
                                  [&answer](ws::Answer given) { answer = std::move(given); });
        ASSERT_TRUE(process->handle("restart", invocation));
    }
    EXPECT_EQ(services.restarts, 1);
    // A start that works replaces the page, so nothing may be said before its outcome.
    EXPECT_FALSE(answer.has_value());
    ASSERT_TRUE(services.pending_restart);
    services.pending_restart("the application could not be restarted: Permission denied");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->kind, ws::Answer::Kind::error);
    EXPECT_EQ(answer->text, "the application could not be restarted: Permission denied");
}

// With version 1.0.0, an https endpoint and the key, initialize succeeds; changing only the
// endpoint to plain http for a remote host makes it fail.
TEST(UpdaterPlugin, NeedsAnHttpsFeedAndAKey) {
    TempDir root;
    FakeServices services(root.path());
    auto updater = ws::updater_plugin();
    // A minisign public-key file, Base64 (the key itself is never used to sign here).
    const std::string key =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDc5N0UzQTNCRDc0OUVFMwpSV1Rqbm5TOW8rT1gxMmVWMElZMllB"
        "c0pVV2xGUWJ2bVMxRHJMQUEydHIycEtwc1h4bVROMGFTUAo=";
    services.context_.config.version = "1.0.0";
    services.context_.config.plugins = {
        {"updater", {{"endpoints", {"https://h/vornelda/desktop-beta/latest.json"}}, {"pubkey", key}}}};
    auto ready = updater->initialize(services);
    EXPECT_TRUE(ready.has_value()) << ready.error();
    services.context_.config.plugins["updater"]["endpoints"] = {"http://h/latest.json"};
    EXPECT_FALSE(updater->initialize(services).has_value());
}

} // namespace
