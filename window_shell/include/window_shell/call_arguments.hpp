#pragma once

#include <window_shell/invocation.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

// What a command call's request carries, read into the arguments its command sees.
namespace ws {

struct CallRequest {
    Bytes body;                               // the request body as it came
    std::optional<std::string> args_header;   // X-Vornelda-Args, percent-decoded (a bytes call)
    std::optional<std::string> base64_arg;    // X-Vornelda-Base64-Arg: the body is this argument's bytes
};

struct CallArguments {
    nlohmann::json args;          // discarded when the arguments are not valid JSON
    std::optional<Bytes> bytes;   // the raw body of a bytes call
};

// A JSON call's body is its arguments. A bytes call's arguments travel in the header and its body
// is the payload, unless the call names an argument that the body stands for: then the command
// gets that argument as the body's base64 text, as if the page had sent the text itself (a page
// image sent as text costs the page far more to encode than base64 costs here).
CallArguments call_arguments(CallRequest request);

} // namespace ws
