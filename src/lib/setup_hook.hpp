#pragma once

#include <window_shell/app_handle.hpp>

#include <expected>
#include <string>

namespace vornelda {

// Called once the application is built: starts the OCR engine's start-and-monitor sequence
// as a detached task and returns at once, so the window opens while provisioning goes on.
std::expected<void, std::string> setup_hook(ws::AppHandlePtr app);

} // namespace vornelda
