#pragma once

#include <window_shell/app_handle.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ws {

using Bytes = std::vector<std::byte>;

// How a call ends: a JSON value (as text, so a record keeps its key order), raw bytes,
// or an error text that reaches the page verbatim.
struct Answer {
    enum class Kind { json, bytes, error };
    Kind kind = Kind::json;
    std::string text;  // JSON text, or the error text
    Bytes bytes;
};

// One call from the page: the command name, its arguments, the application it was made
// to, and the way back. Copies share the call; it is answered exactly once (later answers
// are ignored), and a call that nobody answers is rejected when its last copy goes away,
// so a page promise never hangs.
class Invocation {
public:
    using Responder = std::function<void(Answer)>;

    Invocation() = default;
    Invocation(std::string name, nlohmann::json args, std::optional<Bytes> body, AppHandlePtr app,
               std::string webview_label, Responder responder);

    const std::string& name() const;
    // The JSON arguments; for a bytes call, those that travelled beside the bytes.
    const nlohmann::json& args() const;
    bool has_bytes_payload() const;
    const Bytes& bytes() const;
    const AppHandlePtr& app() const;
    const std::string& webview_label() const;
    explicit operator bool() const { return static_cast<bool>(state_); }

    // A required text argument, or the "invalid args …" text of the failure.
    std::expected<std::string, std::string> string_arg(std::string_view key) const;
    // An optional text argument: absent and null both give no value.
    std::expected<std::optional<std::string>, std::string> optional_string_arg(std::string_view key) const;

    void resolve(const nlohmann::json& value) const;
    void resolve(const nlohmann::ordered_json& value) const;
    void resolve_null() const;
    // Resolves with JSON text as it is; the caller vouches that it is one valid JSON value.
    void resolve_json_text(std::string text) const;
    void resolve_bytes(Bytes bytes) const;
    void reject(std::string error) const;
    bool answered() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The JSON reader's wording for a value of the wrong type, e.g.
// "invalid type: integer `5`, expected a string".
std::string invalid_type_text(const nlohmann::json& found, std::string_view expected);

} // namespace ws
