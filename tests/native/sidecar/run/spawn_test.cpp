/*
 * Tests how spawn_sidecar starts the sidecar and how pipe_child_logs reads a child's output. Each
 * spawn test uses the harness to lay out server.py, the OCR environment and the fixture's
 * behaviour file, then calls spawn_sidecar. It then checks three things: what the fixture sidecar
 * wrote to its record folder, what the fake interpreter logged, and the shared engine state
 * (SERVICE_PORT, SERVICE_READY, OCR_READY, the status message and the recorded child). The
 * log-reader tests skip the spawn step: they feed pipes they own directly and read the captured
 * log records.
 */
#include "running_sidecar_harness.hpp"

#include "sidecar/net/loopback_http.hpp"
#include "sidecar/run/health.hpp"
#include "sidecar/state/provider.hpp"
#include "sidecar/run/sidecar_token.hpp"
#include "sidecar/run/spawn.hpp"
#include "sidecar/state/state.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vornelda::testing {
namespace {

using sidecar::log::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Adds nothing to the harness; it only gives these tests their own suite name.
class SpawnSidecarTest : public RunningSidecarTest {};

// The raw text stored in ocr-provider.txt, and the provider and model type the sidecar's
// environment is expected to get from it.
struct ProviderCase {
    const char* stored;
    const char* provider;
    const char* model_type;
};

// Lets gtest show a case by its provider name instead of a dump of the struct's bytes.
void PrintTo(const ProviderCase& c, std::ostream* os) { *os << c.provider; }

class SpawnEnvironmentTest : public RunningSidecarTest, public ::testing::WithParamInterface<ProviderCase> {};

TEST_P(SpawnEnvironmentTest, StartsServerPyWithTheWholeConfiguration) {
    install_sidecar();
    install_ready_venv();
    // A trailing newline is always written, so reading the stored provider has to cope with it.
    write_text(data_dir() / "manifests" / "ocr-provider.txt", std::string(GetParam().stored) + "\n");
    // One empty object gives the first started fixture sidecar its default behaviour.
    configure_sidecars({nlohmann::json::object()});

    sidecar::spawn_sidecar(*app);

    const auto port = sidecar::SERVICE_PORT.load();
    // The port is probed on each spawn, so after a start it must differ from the default.
    EXPECT_NE(port, sidecar::DEFAULT_SERVICE_PORT);
    EXPECT_EQ(sidecar::current_message(), "Starting local OCR engine on port " + std::to_string(port));
    ASSERT_GT(recorded_pid(), 0);

    // The child writes its record asynchronously; spawn_record polls until the file parses as an
    // object.
    auto record = spawn_record(0);
    ASSERT_TRUE(record.is_object());
    const auto server = sidecar_dir() / "server.py";
    // argv holds only the script; the interpreter that ran it is checked through the fake
    // interpreter's call log further down.
    EXPECT_EQ(record["argv"], nlohmann::json::array({server.string()}));
    EXPECT_EQ(record["cwd"], sidecar_dir().string());
    EXPECT_EQ(record["stdin"], "/dev/null");

    const auto& env = record["env"];
    const auto data = data_dir().string();
    const auto models = data + "/models/ocr";
    const auto rapid = models + "/rapid-ppocrv5-mobile";
    // Both the PaddleOCR model folders and the RapidOCR model paths are expected for either
    // provider, so every one of them is named on every start.
    const std::pair<const char*, std::string> expected[] = {
        {"VORNELDA_OCR_PORT", std::to_string(port)},
        {"VORNELDA_OCR_PROVIDER", GetParam().provider},
        {"VORNELDA_OCR_MODEL_TYPE", GetParam().model_type},
        {"VORNELDA_OCR_DET_MODEL_DIR", models + "/PP-OCRv5_server_det"},
        {"VORNELDA_OCR_REC_MODEL_DIR", models + "/PP-OCRv5_server_rec"},
        {"VORNELDA_RAPID_MODEL_ROOT_DIR", rapid},
        {"VORNELDA_RAPID_DET_MODEL_PATH", rapid + "/ch_PP-OCRv5_det_mobile.onnx"},
        {"VORNELDA_RAPID_REC_MODEL_PATH", rapid + "/ch_PP-OCRv5_rec_mobile.onnx"},
        {"VORNELDA_RAPID_CLS_MODEL_PATH", rapid + "/ch_PP-LCNet_x0_25_textline_ori_cls_mobile.onnx"},
        {"VORNELDA_VENV_PYTHON", venv_python().string()},
        {"OC_DISABLE_DOT_ACCESS_WARNING", "1"},
        {"VORNELDA_LAMA_MODEL_PATH", data + "/models/big-lama.pt"},
        {"PADDLE_PDX_CACHE_HOME", data + "/paddlex-cache"},
        {"HF_HOME", data + "/hf-cache"},
        {"VORNELDA_OCR_TOKEN", sidecar::current_sidecar_token()},
    };
    // A missing variable shows up as "<unset>", and streaming the name tells which variable
    // failed.
    for (const auto& [name, value] : expected) EXPECT_EQ(env.value(name, "<unset>"), value) << name;
    EXPECT_EQ(sidecar::current_sidecar_token().size(), 64u);
    // The application's own environment is inherited.
    EXPECT_EQ(env.value("FIXTURE_SIDECAR_CONFIG", ""), config_path.string());

    // The interpreter that ran was the environment's python.
    auto calls = read_text(tmp.path() / "python-calls.jsonl");
    // The fake interpreter logs one JSON line per call, so this substring ties the venv's python
    // to a run whose argv starts with server.py.
    EXPECT_THAT(calls, HasSubstr("\"exe\": \"" + venv_python().string() + "\", \"argv\": [\"" + server.string()));

    EXPECT_THAT(logs_at(Level::Info),
                ::testing::Contains("Starting local OCR sidecar from \"" + server.string() + "\" using \"" +
                                    venv_python().string() + "\" on " + std::to_string(port) + " with provider " +
                                    GetParam().provider));
    // The caches are only named, not created.
    EXPECT_FALSE(fs::exists(data_dir() / "hf-cache"));
}

// The name generator uses the provider, which gives the two instances the readable suffixes rapid
// and paddle.
INSTANTIATE_TEST_SUITE_P(Providers, SpawnEnvironmentTest,
                         ::testing::Values(ProviderCase{"rapid", "rapid", "mobile"},
                                           ProviderCase{"  PaddleOCR", "paddle", "server"}),
                         [](const auto& info) { return std::string(info.param.provider); });

TEST_F(SpawnSidecarTest, APythonHomeOrPathOfTheUsersOwnNeverReachesTheSidecar) {
    // Set for some other Python in the user's session, these stop the environment's interpreter
    // from starting (PYTHONHOME) or slip foreign packages into it (PYTHONPATH).
    install_sidecar();
    // The variables are set only after the files are in place, so the fixture setup itself runs
    // without them.
    install_ready_venv();
    configure_sidecars({nlohmann::json::object()});
    ::setenv("PYTHONHOME", (tmp.path() / "other-python").c_str(), 1);
    ::setenv("PYTHONPATH", (tmp.path() / "other-site").c_str(), 1);

    sidecar::spawn_sidecar(*app);
    // The variables are unset before the first assertion, so a failing ASSERT cannot leave them
    // set for later tests.
    auto record = spawn_record(0);
    ::unsetenv("PYTHONHOME");
    ::unsetenv("PYTHONPATH");

    ASSERT_TRUE(record.is_object());
    EXPECT_FALSE(record["env"].contains("PYTHONHOME"));
    EXPECT_FALSE(record["env"].contains("PYTHONPATH"));
    // The start still succeeds: stripping the variables does not stop the sidecar from being
    // recorded as running.
    EXPECT_EQ(sidecar::recorded_sidecar_state(), sidecar::RecordedSidecar::Running);
}

TEST_F(SpawnSidecarTest, MissingServerPyClearsTheStateButLeavesTheRecordedSidecarAlone) {
    install_sidecar();
    install_ready_venv();
    configure_sidecars({nlohmann::json::object()});
    // The first spawn records a live child; the readiness flags are then forced on so the failed
    // second spawn can be seen clearing them.
    sidecar::spawn_sidecar(*app);
    const pid_t running = recorded_pid();
    ASSERT_GT(running, 0);
    sidecar::SERVICE_READY.store(true);
    sidecar::OCR_READY.store(true);

    fs::remove(sidecar_dir() / "server.py");
    sidecar::spawn_sidecar(*app);

    EXPECT_FALSE(sidecar::SERVICE_READY.load());
    EXPECT_FALSE(sidecar::OCR_READY.load());
    // The port goes back to 18930, not the port the running child uses, while that child stays
    // recorded and alive.
    EXPECT_EQ(sidecar::SERVICE_PORT.load(), 18930);
    // Without server.py anywhere the folder falls back to the relative "sidecar".
    EXPECT_EQ(sidecar::current_message(), "Local OCR sidecar not found at sidecar/server.py");
    EXPECT_THAT(logs_at(Level::Warn), ::testing::Contains("Local OCR sidecar not found at sidecar/server.py"));
    EXPECT_EQ(recorded_pid(), running);
    EXPECT_TRUE(process_alive(running));
}

TEST_F(SpawnSidecarTest, ARecordedSidecarThatHasExitedStillBlocksTheStart) {
    install_sidecar();
    install_ready_venv();
    // The first fixture sidecar exits with code 3 as soon as it starts.
    configure_sidecars({{{"exit_on_start", 3}}});
    sidecar::spawn_sidecar(*app);
    const pid_t exited = recorded_pid();
    // process_alive treats a zombie as dead, so this passes once the child has exited, whether or
    // not it has been reaped.
    ASSERT_TRUE(wait_until([&] { return !process_alive(exited); }));

    const auto port = sidecar::SERVICE_PORT.load();
    sidecar::set_message("before");
    sidecar::SERVICE_READY.store(true);
    // The entry in the record, not whether the process is still alive, decides: the port, message,
    // readiness and recorded pid all stay as they were, and nothing new starts.
    sidecar::spawn_sidecar(*app);

    EXPECT_EQ(spawn_count(), 1);
    EXPECT_EQ(sidecar::SERVICE_PORT.load(), port);
    EXPECT_EQ(sidecar::current_message(), "before");
    EXPECT_TRUE(sidecar::SERVICE_READY.load());
    EXPECT_EQ(recorded_pid(), exited);
}

TEST_F(SpawnSidecarTest, EnvironmentNotReadyPublishesTheProbedPortButStartsNothing) {
    install_sidecar();
    install_ready_venv();
    // Removing one marker is enough to fail the readiness checks, so no sidecar behaviour needs
    // configuring.
    fs::remove(data_dir() / "ocr-venv" / ".ocr-deps-complete");
    sidecar::SERVICE_READY.store(true);
    sidecar::OCR_READY.store(true);

    sidecar::spawn_sidecar(*app);

    EXPECT_NE(sidecar::SERVICE_PORT.load(), 18930);
    EXPECT_FALSE(sidecar::SERVICE_READY.load());
    EXPECT_FALSE(sidecar::OCR_READY.load());
    EXPECT_EQ(sidecar::current_message(), "OCR runtime is not ready yet");
    EXPECT_THAT(logs_at(Level::Warn), ::testing::Contains("OCR runtime is not ready yet"));
    EXPECT_EQ(recorded_pid(), -1);
    // No counter file was ever written, and spawn_count reads the missing file as 0.
    EXPECT_EQ(spawn_count(), 0);
}

TEST_F(SpawnSidecarTest, OverlappingStartsStartAndRecordExactlyOneSidecar) {
    install_sidecar();
    install_ready_venv();
    configure_sidecars({nlohmann::json::object()});

    std::vector<std::thread> starters;
    // Four concurrent calls race to start and record a sidecar.
    for (int i = 0; i < 4; ++i) starters.emplace_back([&] { sidecar::spawn_sidecar(*app); });
    for (auto& t : starters) t.join();

    ASSERT_GT(recorded_pid(), 0);
    ASSERT_TRUE(wait_until([&] { return spawn_count() >= 1; }));
    // Give any second process the time it would need to show up.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(spawn_count(), 1);
    // The single record must belong to the process that was kept as the engine's sidecar.
    EXPECT_EQ(spawn_record(0)["pid"], recorded_pid());
}

TEST_F(SpawnSidecarTest, TheStartedSidecarProvesAndAcceptsTheIssuedToken) {
    install_sidecar();
    install_ready_venv();
    configure_sidecars({{{"health", {{"body", R"({"ocr":true,"message":"hello"})"}}}}});
    sidecar::spawn_sidecar(*app);

    // An answer counts only with the proof keyed with the token this spawn issued.
    std::optional<sidecar::SidecarHealth> health;
    // The sidecar may not be listening yet, so the check is retried until an answer carrying a
    // valid proof arrives.
    ASSERT_TRUE(wait_until([&] { return (health = sidecar::health_check()).has_value(); }));
    EXPECT_EQ(health->message, "hello");
    const std::string authority = "127.0.0.1:" + std::to_string(sidecar::SERVICE_PORT.load());
    auto seen = requests("/health").back();
    EXPECT_FALSE(seen["headers"].contains("X-Vornelda-Token")) << "the health check is asked without it";
    EXPECT_EQ(seen["headers"]["Host"], authority);
    EXPECT_FALSE(seen["headers"].contains("Origin"));

    // Everything else carries it, and the sidecar takes it.
    const std::vector<std::string_view> body = {"{}"};
    // Sent with the token this spawn issued and a 30-second limit; the body is given as a list of
    // pieces.
    auto answered = sidecar::loopback_exchange({"http://" + authority + "/ocr", body, std::chrono::seconds(30),
                                                sidecar::current_sidecar_token()});
    ASSERT_TRUE(answered.has_value()) << answered.error().message;
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(requests("/ocr").back()["headers"]["X-Vornelda-Token"], sidecar::current_sidecar_token());
}

// ---- output readers ---------------------------------------------------------------------------

class PipeChildLogsTest : public RunningSidecarTest {
protected:
    // O_CLOEXEC keeps both ends out of any program a child runs; UniqueFd closes whichever end the
    // test does not hand over.
    std::pair<sidecar::UniqueFd, sidecar::UniqueFd> make_pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        return {sidecar::UniqueFd(fds[0]), sidecar::UniqueFd(fds[1])};
    }
    // Loops over partial writes; on a failed write the ASSERT returns only from this helper.
    static void write_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd, bytes.data(), bytes.size());
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
};

TEST_F(PipeChildLogsTest, LogsNonBlankLinesAsReadWithTheStreamsLevel) {
    auto [out_read, out_write] = make_pipe();
    auto [err_read, err_write] = make_pipe();
    sidecar::pipe_child_logs(std::move(out_read), "stdout");
    sidecar::pipe_child_logs(std::move(err_read), "stderr");

    // This input covers each case: spaces are kept, a blank line and an empty line are dropped, a
    // CR before the LF is stripped, and the last fragment with no newline is logged when
    // end-of-file is reached.
    write_all(out_write.get(), "  padded  \n   \n\ncrlf line\r\nlast without newline");
    // Closing the write end gives the reader end-of-file, which flushes the unterminated last
    // line.
    out_write.reset();
    write_all(err_write.get(), "warming up\n");
    err_write.reset();

    ASSERT_TRUE(wait_until([&] { return logs_at(Level::Info).size() >= 3 && !logs_at(Level::Warn).empty(); }));
    // The short pause lets any extra record arrive, so ElementsAre catches surplus lines as well
    // as missing ones.
    std::this_thread::sleep_for(50ms);
    EXPECT_THAT(logs_at(Level::Info), ElementsAre("[local-ocr]   padded  ", "[local-ocr] crlf line",
                                                  "[local-ocr] last without newline"));
    EXPECT_THAT(logs_at(Level::Warn), ElementsAre("[local-ocr] warming up"));
}

TEST_F(PipeChildLogsTest, UndecodableOutputEndsTheRecordsButTheReaderKeepsDraining) {
    auto [err_read, err_write] = make_pipe();
    sidecar::pipe_child_logs(std::move(err_read), "stderr");

    // The invalid bytes on the second line stop decoding: "before" is logged, then one failure
    // record, and nothing after it.
    write_all(err_write.get(), "before\n\xff\xfe broken\n");
    // Far more than a pipe holds: the writer finishes only if somebody keeps reading.
    std::string flood(1 << 20, 'x');
    // One MiB is far above a default Linux pipe buffer, so join returns only if the reader keeps
    // draining after it has stopped logging.
    std::thread writer([&, fd = err_write.get()] { write_all(fd, flood + "\nafter\n"); });
    writer.join();
    err_write.reset();

    ASSERT_TRUE(wait_until([&] { return logs_at(Level::Warn).size() >= 2; }));
    std::this_thread::sleep_for(50ms);
    auto warns = logs_at(Level::Warn);
    // Exactly two records: neither the flood nor "after" is ever logged.
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[0], "[local-ocr] before");
    EXPECT_THAT(warns[1], ::testing::StartsWith("Failed reading local OCR stderr: "));
}

} // namespace
} // namespace vornelda::testing
