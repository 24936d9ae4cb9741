#pragma once

#include <window_shell/app_handle.hpp>

#include <window_shell/json_text.hpp>

#include <expected>
#include <optional>
#include <string>

namespace vornelda::sidecar {

// The `local_ocr_recognize` command: makes sure the sidecar is up (restarting it when the
// engine is not ready), posts the page image to its /ocr endpoint and returns the answer's text
// once it is known to be one JSON value. A failed attempt restarts the sidecar once and posts again; when that fails too the
// error is "{first error}; retry failed: {second error}". Blocks its task for up to two restarts
// and two posts of at most 300 s each.
//
// `file` is the image's bytes in base64, `filename` the page's file name; both are passed on
// unchanged. An absent `erasure_mode` is sent as "standard".
std::expected<ws::JsonText, std::string> local_ocr_recognize(ws::AppHandlePtr app,
                                                              const std::string& file,
                                                              const std::string& filename,
                                                              std::optional<std::string> erasure_mode);

} // namespace vornelda::sidecar
