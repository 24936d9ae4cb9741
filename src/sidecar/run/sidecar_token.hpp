#pragma once

#include <string>

namespace vornelda::sidecar {

// The secret the running sidecar requires on every request, so that no other local program or
// web page can use it. Each spawn issues a fresh one and hands it over as VORNELDA_OCR_TOKEN.
std::string issue_sidecar_token();
std::string current_sidecar_token();

} // namespace vornelda::sidecar
