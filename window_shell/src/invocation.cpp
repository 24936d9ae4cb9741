/*
 * Carries one IPC command from the bridge to its handler and back. An Invocation shares a
 * reference-counted State holding the name, arguments, optional raw body, app handle and
 * responder. The first resolve or reject sends the answer, and later ones are ignored. If no
 * answer has been sent when the last copy goes away, the State's destructor sends an error, so the
 * caller is never left waiting. Argument accessors build the error texts that commands return for
 * missing or mistyped keys.
 */
#include "window_shell/invocation.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace ws {

struct Invocation::State {
    std::string name;
    nlohmann::json args;
    std::optional<Bytes> body;
    AppHandlePtr app;
    std::string webview_label;
    Responder responder;
    std::atomic<bool> answered{false};

    void answer(Answer a) {
        // exchange makes the first answer win even when copies on different threads answer at
        // once.
        if (answered.exchange(true)) return;
        if (responder) responder(std::move(a));
    }

    // Runs when the last Invocation sharing this state is destroyed.
    ~State() {
        if (!answered.load())
            answer(Answer{Answer::Kind::error, "command " + name + " ended without an answer", {}});
    }
};

namespace {

// Returned by reference when an invocation has no state or no body, so these accessors always have
// something to point at.
const Bytes kNoBytes;
const nlohmann::json kNoArgs = nlohmann::json::object();

// A floating-point number in the JSON reader's own form: the shortest digits that read back
// as the same number, written out in full (with ".0" when whole) for magnitudes from 1e-5 up
// to 1e16 and as "{digits}e{exponent}" beyond that ("1e20", "1.5e-7").
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    const std::string sign = std::signbit(value) ? "-" : "";
    if (value == 0) return sign + "0.0";
    char buffer[64];
    // Scientific to_chars without a precision gives the shortest round-trip digits. For 1234.5 it
    // gives "1.2345e+03": digits "12345", exponent 3, point 4, so the middle branch writes
    // "1234.5".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    const std::string_view text(buffer, ec == std::errc() ? end : buffer);
    const auto e = text.find('e');
    if (e == std::string_view::npos) return sign + std::string(text);
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    const auto exponent_text = text.substr(e + 1);
    std::from_chars(exponent_text.data() + (exponent_text.starts_with('+') ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), exponent);
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    std::string out;
    // For 100.0, the text "1e+02" gives digits "1" and point 3, so two zeros are padded and the
    // result is "100.0".
    if (point >= length && point <= 16) {
        out = digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
    } else if (point > 0 && point <= 16) {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (length == 1) {
        out = digits + "e" + std::to_string(point - 1);
    } else {
        out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(point - 1);
    }
    return sign + out;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    std::string out = "invalid args `";
    out.append(key).append("` for command `").append(command).append("`: ").append(reason);
    return out;
}

} // namespace

std::string invalid_type_text(const nlohmann::json& found, std::string_view expected) {
    std::string what;
    switch (found.type()) {
    case nlohmann::json::value_t::null: what = "null"; break;
    case nlohmann::json::value_t::boolean: what = std::string("boolean `") + (found.get<bool>() ? "true" : "false") + "`"; break;
    case nlohmann::json::value_t::number_integer: what = "integer `" + std::to_string(found.get<std::int64_t>()) + "`"; break;
    case nlohmann::json::value_t::number_unsigned: what = "integer `" + std::to_string(found.get<std::uint64_t>()) + "`"; break;
    case nlohmann::json::value_t::number_float: what = "floating point `" + float_text(found.get<double>()) + "`"; break;
    // The string is shown quoted as JSON, with invalid UTF-8 replaced rather than thrown on.
    case nlohmann::json::value_t::string: what = "string " + found.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); break;
    case nlohmann::json::value_t::array: what = "sequence"; break;
    case nlohmann::json::value_t::object: what = "map"; break;
    // Every other JSON type, binary and discarded included, is reported as bytes.
    default: what = "bytes"; break;
    }
    std::string out = "invalid type: ";
    out.append(what).append(", expected ").append(expected);
    return out;
}

Invocation::Invocation(std::string name, nlohmann::json args, std::optional<Bytes> body, AppHandlePtr app,
                       std::string webview_label, Responder responder)
    : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->args = std::move(args);
    state_->body = std::move(body);
    state_->app = std::move(app);
    state_->webview_label = std::move(webview_label);
    state_->responder = std::move(responder);
}

const std::string& Invocation::name() const { return state_->name; }
// args() and bytes() tolerate a state-less invocation, but name(), app() and webview_label()
// assume a state exists.
const nlohmann::json& Invocation::args() const { return state_ ? state_->args : kNoArgs; }
bool Invocation::has_bytes_payload() const { return state_ && state_->body.has_value(); }
const Bytes& Invocation::bytes() const { return has_bytes_payload() ? *state_->body : kNoBytes; }
const AppHandlePtr& Invocation::app() const { return state_->app; }
const std::string& Invocation::webview_label() const { return state_->webview_label; }

std::expected<std::optional<std::string>, std::string> Invocation::optional_string_arg(std::string_view key) const {
    const std::string& command = state_->name;
    // A bytes payload has no keyed arguments, so asking for any key is an error rather than an
    // absent value.
    if (has_bytes_payload()) {
        std::string reason = "command " + command + " expected a value for key " + std::string(key) +
                             " but the IPC call used a bytes payload";
        return std::unexpected(invalid_args(key, command, reason));
    }
    const auto& args = state_->args;
    // Non-object args, a missing key and a null value all count as absent. Only a present value
    // that is not a string is an error.
    if (!args.is_object()) return std::optional<std::string>{};
    auto it = args.find(std::string(key));
    if (it == args.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::unexpected(invalid_args(key, command, invalid_type_text(*it, "a string")));
    return std::optional<std::string>{it->get<std::string>()};
}

std::expected<std::string, std::string> Invocation::string_arg(std::string_view key) const {
    const std::string& command = state_->name;
    // Missing and null keys are rejected here with their own messages. Everything else, the
    // bytes-payload case included, goes through optional_string_arg, which by then yields either a
    // string or an error.
    if (!has_bytes_payload()) {
        const auto& args = state_->args;
        auto it = args.is_object() ? args.find(std::string(key)) : args.end();
        if (it == args.end()) {
            std::string reason = "command " + command + " missing required key " + std::string(key);
            return std::unexpected(invalid_args(key, command, reason));
        }
        if (it->is_null()) return std::unexpected(invalid_args(key, command, invalid_type_text(*it, "a string")));
    }
    auto value = optional_string_arg(key);
    if (!value) return std::unexpected(value.error());
    return std::move(**value);
}

void Invocation::resolve(const nlohmann::json& value) const {
    // The replace handler keeps invalid UTF-8 in strings from throwing during dump.
    state_->answer(Answer{Answer::Kind::json, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}});
}
void Invocation::resolve(const nlohmann::ordered_json& value) const {
    state_->answer(Answer{Answer::Kind::json, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}});
}
void Invocation::resolve_null() const { state_->answer(Answer{Answer::Kind::json, "null", {}}); }
// The text is passed through as given, so the caller must supply valid JSON.
void Invocation::resolve_json_text(std::string text) const {
    state_->answer(Answer{Answer::Kind::json, std::move(text), {}});
}
void Invocation::resolve_bytes(Bytes bytes) const {
    state_->answer(Answer{Answer::Kind::bytes, {}, std::move(bytes)});
}
void Invocation::reject(std::string error) const {
    state_->answer(Answer{Answer::Kind::error, std::move(error), {}});
}
// Only the first call of any resolve or reject sets this.
bool Invocation::answered() const { return state_ && state_->answered.load(); }

} // namespace ws
