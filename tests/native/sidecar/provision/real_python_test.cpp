// Provisioning with a real CPython 3.12 when the machine has one (linked in as the managed
// runtime): a real venv, a real pip that installs small local wheels (no index, through pip's own
// environment settings) and the verification program run by the real interpreter. Skipped where
// no Python 3.12 is installed.

#include "sidecar/net/download.hpp"
#include "sidecar/state/layout.hpp"
#include "sidecar/provision/rapid_models.hpp"
#include "sidecar/provision/rapid_verify.hpp"
#include "sidecar/state/state.hpp"
#include "sidecar/provision/venv.hpp"
#include "provisioning_support.hpp"
#include "support/file_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vornelda::sidecar {
namespace {

using namespace vornelda::testing;

// An installed CPython 3.12 (its prefix), with the standard library and ensurepip beside it.
std::optional<fs::path> find_python312() {
    std::vector<fs::path> prefixes = {"/usr", "/usr/local"};
    std::error_code ec;
    for (const fs::path root : {fs::path("/root/.pyenv/versions"), fs::path("/opt/python")}) {
        std::vector<fs::path> found;
        for (auto& entry : fs::directory_iterator(root, ec))
            if (entry.path().filename().string().starts_with("3.12")) found.push_back(entry.path());
        std::sort(found.rbegin(), found.rend());
        prefixes.insert(prefixes.end(), found.begin(), found.end());
    }
    for (auto& prefix : prefixes) {
        if (fs::exists(prefix / "bin" / "python3.12") && fs::exists(prefix / "lib" / "python3.12" / "os.py") &&
            fs::exists(prefix / "lib" / "python3.12" / "ensurepip") && fs::exists(prefix / "include"))
            return prefix;
    }
    return std::nullopt;
}

TEST(RealPythonTest, ProvisionsAndVerifiesWithARealInterpreterAndPip) {
    auto prefix = find_python312();
    if (!prefix) GTEST_SKIP() << "no CPython 3.12 installed on this machine";

    TempDir tmp;
    FakeApp app(tmp.path() / "app");
    ScopedEnv env;
    FileServer server;
    ASSERT_TRUE(server.started()) << server.error();
    reset_engine_state_for_tests();

    // The managed runtime, already in place: the installed CPython, linked in rather than copied.
    // (An archive holding such links cannot stand in for the download: extraction refuses links
    // that point outside the unpacked folder.)
    const auto runtime = python_runtime_dir(app);
    fs::create_directories(runtime / "bin");
    fs::create_symlink(*prefix / "bin" / "python3.12", runtime / "bin" / "python3.12");
    fs::create_symlink("python3.12", runtime / "bin" / "python3");
    fs::create_directory_symlink(*prefix / "lib", runtime / "lib");
    fs::create_directory_symlink(*prefix / "include", runtime / "include");
    // No runtime download may happen: this URL answers nothing.
    env.set("VORNELDA_PYTHON_URL", server.url("/no-runtime-here.tar.gz"));
    const auto wheels = tmp.path() / "wheels";
    const std::string make_wheels =
        "/usr/bin/python3 '" + (FIXTURES / "make_wheels.py").string() + "' '" + wheels.string() + "'";
    ASSERT_EQ(std::system(make_wheels.c_str()), 0);

    env.set("PIP_NO_INDEX", "1");
    env.set("PIP_FIND_LINKS", wheels.string());
    env.unset("PIP_DISABLE_PIP_VERSION_CHECK");

    // A hashed lock of the fixture wheels in the shipped file's place (the shipped lock names
    // PyPI's files by their digests, which no offline wheel can match), and complete shipped
    // models so no model is fetched.
    const auto sidecar = tmp.path() / "app" / "resources" / "sidecar";
    write_bytes(sidecar / "server.py", "# sidecar\n");
    fs::copy_file(wheels / "requirements-base.txt", sidecar / "requirements-base.txt");
    write_payload(sidecar / "models" / "rapid-ppocrv5-mobile" / RAPID_DET_MODEL, RAPID_DET_MODEL_SIZE, 1);
    write_payload(sidecar / "models" / "rapid-ppocrv5-mobile" / RAPID_REC_MODEL, RAPID_REC_MODEL_SIZE, 2);
    write_payload(sidecar / "models" / "rapid-ppocrv5-mobile" / RAPID_CLS_MODEL, RAPID_CLS_MODEL_SIZE, 3);

    auto venv = setup_venv(app);
    ASSERT_TRUE(venv.has_value()) << venv.error();
    const auto python = *venv / "bin" / "python";
    EXPECT_TRUE(VENV_READY.load());
    EXPECT_TRUE(is_venv_ready(*venv));
    auto lines = progress_lines(app);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "venv 55 running OCR dependencies are ready");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "venv 52 running Installing RapidOCR dependencies..."),
              lines.end());

    auto models = ensure_rapid_models(app);
    ASSERT_TRUE(models.has_value()) << models.error();
    auto verified = verify_rapid_engine(app, python);
    EXPECT_TRUE(verified.has_value()) << verified.error();

    // The interpreter's own traceback comes back when the engine cannot be built.
    fs::remove(rapid_model_path(app, RAPID_REC_MODEL));
    auto broken = verify_rapid_engine(app, python);
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().ends_with("FileNotFoundError: " + rapid_model_path(app, RAPID_REC_MODEL).string()))
        << broken.error();

    app.clear_events();
    auto again = setup_venv(app);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(server.requests().empty());
    reset_engine_state_for_tests();
}

} // namespace
} // namespace vornelda::sidecar
