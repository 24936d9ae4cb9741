#pragma once

#include <window_shell/app_handle.hpp>

#include <filesystem>
#include <string_view>

// The import checks behind the status record start the environment's interpreter and import the
// OCR packages: far too dear to run on every status query (the UI polls every 5 s and the monitor
// sends a record every 5 s). Each check's outcome is remembered together with what it depends on
// (the interpreter, the environment's markers and manifests, the folder pip installs into) and run
// again as soon as any of those changes, or after a provisioning step has run.
namespace vornelda::sidecar {

// `python -c program` exits 0, remembered per state of the environment.
bool remembered_python_check(const ws::AppHandle& app, const std::filesystem::path& python,
                             std::string_view program);

// Drops every remembered outcome.
void forget_environment_checks();

// Held by a provisioning step for its whole run: remembered outcomes are dropped when it starts and
// again when it ends, so a check that raced with the step is not trusted afterwards.
class ProvisioningStep {
public:
    ProvisioningStep() { forget_environment_checks(); }
    ~ProvisioningStep() { forget_environment_checks(); }
    ProvisioningStep(const ProvisioningStep&) = delete;
    ProvisioningStep& operator=(const ProvisioningStep&) = delete;
};

} // namespace vornelda::sidecar
