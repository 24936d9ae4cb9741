#pragma once

#include <string>
#include <string_view>

namespace vornelda::sidecar {

// Decodes an HTTP body to UTF-8 text the way browsers do: a byte-order mark decides the
// encoding, else the charset named in the Content-Type header, else UTF-8. Malformed bytes
// become U+FFFD; decoding never fails. A charset label that names no encoding a browser knows
// falls back to UTF-8.
std::string decode_body_text(std::string_view body, std::string_view content_type);

} // namespace vornelda::sidecar
