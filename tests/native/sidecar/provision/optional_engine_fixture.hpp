#pragma once

// Shared set-up of the PaddleOCR and LaMa provisioning tests.

#include "provisioning_support.hpp"
#include "sidecar/state/layout.hpp"
#include "sidecar/state/state.hpp"
#include "support/file_server.hpp"

#include <gtest/gtest.h>

namespace vornelda::testing {

// A data folder whose path holds a double quote (manifests must still be valid JSON), a sidecar
// folder with server.py, the fake interpreter's scripted state, and a file server.
class OptionalEngineTest : public ::testing::Test {
public:
    OptionalEngineTest() : app(tmp.path() / "app \"quoted\""), state(tmp.path() / "fake-state", env) {
        sidecar::reset_engine_state_for_tests();
        sidecar_dir = app.root() / "resources" / "sidecar";
        write_bytes(sidecar_dir / "server.py", "# sidecar\n");
        python = sidecar::venv_python_path(app);
    }
    ~OptionalEngineTest() override { sidecar::reset_engine_state_for_tests(); }

    fs::path venv() const { return sidecar::venv_dir(app); }

    // An OCR environment that passes every readiness check.
    void install_ready_venv() {
        install_fake_python(python);
        write_bytes(venv() / "fake-packages", "");
        write_bytes(venv() / ".setup-complete", "1");
        write_bytes(venv() / ".ocr-deps-complete", "1");
        write_bytes(sidecar::app_data_dir(app) / "manifests" / "ocr-deps.json",
                    "{\"version\":\"rapidocr-ppocrv5-onnx-20260501\"}\n");
    }

    TempDir tmp;
    FakeApp app;
    ScopedEnv env;
    FakePythonState state;
    FileServer server;
    fs::path sidecar_dir;
    fs::path python;
};

} // namespace vornelda::testing
