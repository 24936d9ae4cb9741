#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// JSON text with long strings in it (page images, erased backgrounds: megabytes of base64) read
// without pushing those strings through the JSON parser character by character. A long string
// value made only of printable ASCII without escapes is checked and cut out by a plain scan; the
// parser reads what is left, which is small. The outcome is exactly the parser's on the whole
// text: the same value, the same verdict, and on failure the parser's own error text.
namespace ws {

// One JSON value as text, known to be valid: it can be answered to the page as it is.
struct JsonText {
    std::string text;
};

// Strings at least this long are candidates for the plain scan.
inline constexpr std::size_t kLongJsonString = 4096;

// The value of `text` (only white space may follow it), or nullopt when it is not valid JSON.
std::optional<nlohmann::json> parse_json_with_long_strings(std::string_view text);

// Nothing when `text` is one valid JSON value (only white space after it); else the JSON
// reader's error text, as nlohmann::json::parse words it.
std::expected<void, std::string> check_json_text(std::string_view text);

} // namespace ws
