/*
 * Tests that dispatch_command routes named IPC calls to application commands, turns
 * argument-decoding failures into error answers, and hands unknown names back unanswered. The
 * Dispatch helper wraps each call in a ws::Invocation whose answer callback fulfils a promise with
 * the answer and the id of the answering thread, so tests can check both the answer and where it
 * was produced. The fixture builds a FakeApp over a fresh temporary folder for each test, so
 * history and OCR state start empty.
 */
#include "lib/dispatch_command.hpp"

#include "support/fake_app.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using nlohmann::json;
using vornelda::testing::FakeApp;
using vornelda::testing::TempDir;

// One answer as delivered to the invocation's callback, plus the thread that delivered it; tests
// compare the thread with their own to tell inline answers from background ones.
struct Outcome {
    ws::Answer answer;
    std::thread::id thread;
};

// Dispatches one call and waits for its answer.
class Dispatch {
public:
    explicit Dispatch(std::shared_ptr<FakeApp> app) : app_(std::move(app)) {}

    // Returns whether dispatch_command took the call and a future for its answer; when the call is
    // not taken the helper rejects it itself, so the future becomes ready for handled and
    // unhandled names alike.
    std::pair<bool, std::future<Outcome>> start(const std::string& name, json args,
                                                std::optional<ws::Bytes> bytes = std::nullopt) {
        // Held by shared_ptr because the callback can run on another thread after this function
        // has returned, so the callback must share ownership of the promise.
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        ws::Invocation invocation(name, std::move(args), std::move(bytes), app_, "main", [promise](ws::Answer answer) {
            // get_id() is read at the moment of answering, not when the invocation is built, which
            // is what lets tests see which thread answered.
            promise->set_value({std::move(answer), std::this_thread::get_id()});
        });
        bool handled = vornelda::dispatch_command(invocation);
        if (!handled) {
            // The shell keeps the call it was handed back and answers it itself.
            EXPECT_TRUE(static_cast<bool>(invocation));
            EXPECT_FALSE(invocation.answered());
            // Rejecting here fulfils the promise, so a test that never reads the future for an
            // unhandled name still leaves nothing waiting.
            invocation.reject("not handled");
        }
        return {handled, std::move(future)};
    }

    // Expects the call to be handled; the 60-second wait only turns a slow answer into a reported
    // failure, while get() itself still waits for the answer.
    ws::Answer run(const std::string& name, json args, std::optional<ws::Bytes> bytes = std::nullopt) {
        auto [handled, future] = start(name, std::move(args), std::move(bytes));
        EXPECT_TRUE(handled) << name;
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
        return future.get().answer;
    }

private:
    std::shared_ptr<FakeApp> app_;
};

// Members are initialized in declaration order: root must exist before app is built on its path,
// and app before dispatch takes its pointer.
class DispatchCommand : public ::testing::Test {
protected:
    TempDir root;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>(root.path());
    Dispatch dispatch{app};
};

// Each case pairs a command and argument object with the exact error answer; keys are read in the
// command's own order, so the error names the first key that is missing or of the wrong type. Null
// for an optional key counts as absent, as historyDir in save_history_file shows, while null for a
// required key such as path is a type error.
TEST_F(DispatchCommand, ArgumentErrorsNameTheFirstUnreadableKey) {
    struct Case {
        const char* command;
        json args;
        std::string error;
    };
    const Case cases[] = {
        {"open_file", json::object(),
         "invalid args `path` for command `open_file`: command open_file missing required key path"},
        {"open_file", {{"path", 5}},
         "invalid args `path` for command `open_file`: invalid type: integer `5`, expected a string"},
        {"open_file", {{"path", nullptr}},
         "invalid args `path` for command `open_file`: invalid type: null, expected a string"},
        {"save_history_file", json::object(),
         "invalid args `sourcePath` for command `save_history_file`: command save_history_file missing required "
         "key sourcePath"},
        {"save_history_file", {{"sourcePath", "/x.pptx"}, {"historyDir", nullptr}},
         "invalid args `sourceKind` for command `save_history_file`: command save_history_file missing required "
         "key sourceKind"},
        {"save_history_file", {{"sourcePath", "/x.pptx"}, {"historyDir", 3}, {"sourceKind", "pdf"}},
         "invalid args `historyDir` for command `save_history_file`: invalid type: integer `3`, expected a string"},
        {"local_ocr_recognize", {{"file", "aGk="}, {"filename", "a.png"}, {"erasureMode", 2}},
         "invalid args `erasureMode` for command `local_ocr_recognize`: invalid type: integer `2`, expected a "
         "string"},
        {"local_ocr_recognize", {{"filename", "a.png"}},
         "invalid args `file` for command `local_ocr_recognize`: command local_ocr_recognize missing required key "
         "file"},
        {"get_history_directory", {{"historyDir", false}},
         "invalid args `historyDir` for command `get_history_directory`: invalid type: boolean `false`, expected a "
         "string"},
        {"list_history_files", {{"historyDir", json::array()}},
         "invalid args `historyDir` for command `list_history_files`: invalid type: sequence, expected a string"},
        {"set_ocr_provider", json::object(),
         "invalid args `provider` for command `set_ocr_provider`: command set_ocr_provider missing required key "
         "provider"},
        {"set_ocr_provider", {{"provider", nullptr}},
         "invalid args `provider` for command `set_ocr_provider`: invalid type: null, expected a string"},
        // The body runs: the name is checked first, before anything is provisioned.
        {"set_ocr_provider", {{"provider", " Tesseract "}}, "Unsupported OCR provider: tesseract"},
        // No OCR environment in this data folder: refused without installing anything.
        {"install_lama", json::object(), "OCR engine is not set up yet. Please wait for initial setup to complete."},
    };
    // run also expects every listed command to be handled, so a case with a misspelled command
    // fails there instead of matching an error text.
    for (const auto& c : cases) {
        auto answer = dispatch.run(c.command, c.args);
        EXPECT_EQ(answer.kind, ws::Answer::Kind::error) << c.command << " " << c.args.dump();
        EXPECT_EQ(answer.text, c.error) << c.command << " " << c.args.dump();
    }
}

// A bytes payload is refused at the first argument read, even though the JSON arguments given
// alongside it would decode.
TEST_F(DispatchCommand, ABytesPayloadIsRefusedForApplicationCommands) {
    auto answer = dispatch.run("open_file", {{"path", "/x"}}, ws::Bytes{std::byte{0x41}});
    EXPECT_EQ(answer.text, "invalid args `path` for command `open_file`: command open_file expected a value for key "
                           "path but the IPC call used a bytes payload");
}

// Matching is exact: a different case, surrounding spaces, a prefix, a longer name and the empty
// name are all handed back unhandled.
TEST_F(DispatchCommand, NamesMatchWholeAndCaseSensitive) {
    for (const char* name : {"open_File", "open_file ", " open_file", "OPEN_FILE", "open", "set_ocr_provider_x", ""}) {
        auto [handled, future] = dispatch.start(name, {{"path", "/"}});
        EXPECT_FALSE(handled) << "'" << name << "'";
    }
}

// local_ocr_status ignores its arguments, even a wrongly typed historyDir, and answers before
// dispatch_command returns; a zero-length wait_for proves the answer is already there.
TEST_F(DispatchCommand, StatusIsAnsweredOnTheCallingThreadWhateverThePayload) {
    for (const json& args : {json::object(), json{{"extra", 1}}, json{{"historyDir", 5}}}) {
        auto [handled, future] = dispatch.start("local_ocr_status", args);
        ASSERT_TRUE(handled);
        // Answered before dispatch returned, on this very thread.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        auto outcome = future.get();
        EXPECT_EQ(outcome.thread, std::this_thread::get_id());
        ASSERT_EQ(outcome.answer.kind, ws::Answer::Kind::json);
        // With no OCR environment in the fresh data folder both flags are false; only the prefix
        // is compared because the URL goes on with a port.
        EXPECT_TRUE(outcome.answer.text.starts_with(R"({"ready":false,"ocr_ready":false,"url":"http://127.0.0.1:)"))
            << outcome.answer.text;
    }
}

// open_file runs on another thread, and the command's own failure text reaches the caller as is,
// without the invalid-args prefix that decoding errors carry.
TEST_F(DispatchCommand, TaskCommandsRunOffTheCallingThreadAndPassBodyErrorsOnUnchanged) {
    auto [handled, future] = dispatch.start("open_file", {{"path", "/no/such/file"}});
    ASSERT_TRUE(handled);
    auto outcome = future.get();
    EXPECT_NE(outcome.thread, std::this_thread::get_id());
    EXPECT_EQ(outcome.answer.text, "File not found: /no/such/file");
}

// A missing historyDir and an explicit null both resolve to data/History under the app's root, and
// that empty fresh folder lists as an empty JSON array.
TEST_F(DispatchCommand, HistoryCommandsRunWithTheDefaultFolderWhenNoneIsGiven) {
    auto answer = dispatch.run("get_history_directory", json::object());
    ASSERT_EQ(answer.kind, ws::Answer::Kind::json) << answer.text;
    EXPECT_EQ(json::parse(answer.text), (root.path() / "data" / "History").string());
    auto listed = dispatch.run("list_history_files", {{"historyDir", nullptr}});
    ASSERT_EQ(listed.kind, ws::Answer::Kind::json) << listed.text;
    EXPECT_EQ(listed.text, "[]");
}

} // namespace
