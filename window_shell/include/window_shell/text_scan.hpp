#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Scans over megabytes of text (page images and erased backgrounds as base64) a word at a time:
// a byte-by-byte loop over them costs more than everything else the native side does with a page.
namespace ws {

// How many bytes at the start of `text` are ASCII (below 0x80).
std::size_t ascii_prefix_length(std::string_view text);

// True when `text` can stand between the quotes of a JSON string unchanged: printable ASCII
// (0x20..0x7E) with no quotation mark and no backslash.
bool is_plain_json_string_content(std::string_view text);

// Where the string that starts after an opening quote at `from` closes: the offset of its closing
// quote, or npos when the text ends first. `escaped` is set when the string holds a backslash
// escape. Linear in the string's length however many escapes it holds.
std::size_t find_json_string_end(std::string_view text, std::size_t from, bool& escaped);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

} // namespace ws
