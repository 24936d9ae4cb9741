#pragma once

#include <window_shell/app_handle.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The pip command lines that install packages into the OCR environment (the base packages,
// PaddleOCR, PyTorch for LaMa).
namespace vornelda::sidecar {

// Added to the application's environment for every pip run: pip's own version check stays off.
inline const std::vector<std::pair<std::string, std::string>> PIP_ENVIRONMENT = {
    {"PIP_DISABLE_PIP_VERSION_CHECK", "1"}};

// Arguments for `{V} -m pip install` with its progress bar and version check off, then either
// "-r" and the full path of `requirements_file` in the sidecar folder, when anything is at that
// path, or the `pinned` packages one by one.
std::vector<std::string> pip_install_arguments(ws::AppHandle& app, std::string_view requirements_file,
                                               std::initializer_list<std::string_view> pinned);

} // namespace vornelda::sidecar
