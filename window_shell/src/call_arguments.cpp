/*
 * Turns a raw IPC request into command arguments. Without an arguments header, the body itself is
 * the JSON arguments. With a header, the header holds the JSON and the body is either
 * base64-encoded into one named key or kept as raw bytes. Unparseable input becomes a discarded
 * JSON value rather than an error.
 */
#include "window_shell/call_arguments.hpp"

#include "window_shell/json_text.hpp"
#include "window_shell/text_scan.hpp"

namespace ws {

CallArguments call_arguments(CallRequest request) {
    const auto discarded = nlohmann::json(nlohmann::json::value_t::discarded);
    const std::string_view body(reinterpret_cast<const char*>(request.body.data()), request.body.size());
    CallArguments out;
    if (!request.args_header) {
        // An empty body means no arguments, which is an empty object. Bad JSON yields the
        // discarded value.
        out.args = body.empty() ? nlohmann::json::object() : parse_json_with_long_strings(body).value_or(discarded);
        return out;
    }
    // The non-throwing parse turns a malformed header into a discarded value.
    out.args = nlohmann::json::parse(*request.args_header, nullptr, false);
    if (request.base64_arg && !out.args.is_discarded()) {
        // Only an object can take the argument; anything else is arguments no command accepts.
        if (!out.args.is_object()) {
            out.args = discarded;
            return out;
        }
        out.args[*request.base64_arg] = base64_encode(body);
        return out;
    }
    // This path is also taken when the header failed to parse, which leaves discarded args beside
    // the raw bytes.
    out.bytes = std::move(request.body);
    return out;
}

} // namespace ws
