#include "shell_state.hpp"

#include "window_shell/call_arguments.hpp"
#include "window_shell/text_scan.hpp"

#include <libsoup/soup.h>

#include <array>
#include <cstring>
#include <memory>

namespace ws {
namespace {

constexpr std::string_view kIpcPrefix = "/__ipc/";

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

GBytes* bytes_from_vector(std::vector<std::byte> data) {
    auto* heap = new std::vector<std::byte>(std::move(data));
    return g_bytes_new_with_free_func(heap->data(), heap->size(),
                                      [](gpointer p) { delete static_cast<std::vector<std::byte>*>(p); }, heap);
}

GBytes* bytes_from_string(const std::string& text) { return g_bytes_new(text.data(), text.size()); }

// Takes the text over instead of copying it: an OCR answer is megabytes.
GBytes* bytes_taking_string(std::string text) {
    auto* heap = new std::string(std::move(text));
    return g_bytes_new_with_free_func(heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                                      heap);
}

// Finishes a scheme request with a body; takes ownership of `body` and `headers`.
void finish(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& content_type,
            GBytes* body, SoupMessageHeaders* headers) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    // Headers given to the response replace its own, the content type included.
    if (headers == nullptr) headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

SoupMessageHeaders* ipc_headers(const App::State* state) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (state->ctx.config.development && !state->ctx.config.dev_url.empty()) {
        std::string origin = state->ctx.config.dev_url;
        while (!origin.empty() && origin.back() == '/') origin.pop_back();
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
        soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type, X-Vornelda-Args, X-Vornelda-Base64-Arg");
        soup_message_headers_append(headers, "Access-Control-Expose-Headers", "X-Vornelda-Result");
    }
    return headers;
}

void finish_error_text(const App::State* state, WebKitURISchemeRequest* request, int status, const std::string& text) {
    finish(request, status, "Error", "text/plain; charset=utf-8", bytes_from_string(text), ipc_headers(state));
}

void finish_json_answer(const App::State* state, WebKitURISchemeRequest* request, std::string text,
                        const char* result = "json") {
    SoupMessageHeaders* headers = ipc_headers(state);
    soup_message_headers_append(headers, "X-Vornelda-Result", result);
    finish(request, 200, "OK", "application/json", bytes_taking_string(std::move(text)), headers);
}

// WebKit hands a scheme response's body to the page 8 KiB at a time, one round trip between the
// processes each: a 14 MB OCR answer takes longer on that road than the rest of its request. A
// script call carries it in one message instead. The call stores the text in the page under a
// number; only once the call has run does the request finish, with that number, so the page
// always finds the text waiting. If the call fails, the text goes the usual way.
constexpr std::size_t kScriptAnswerBytes = 1 << 20;

// What a string variant may hold: UTF-8 without NUL. Answers are mostly ASCII, checked a word
// at a time.
bool is_string_variant_text(std::string_view text) {
    if (ascii_prefix_length(text) == text.size()) return std::memchr(text.data(), 0, text.size()) == nullptr;
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

struct ScriptAnswer {
    App::State* state;
    WebKitURISchemeRequest* request;
    std::shared_ptr<std::string> text;
    std::string id;
};

void on_script_answer_stored(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScriptAnswer> answer(static_cast<ScriptAnswer*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    const bool stored = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) g_error_free(error);
    if (stored)
        finish_json_answer(answer->state, answer->request, std::move(answer->id), "script");
    else
        finish_json_answer(answer->state, answer->request, std::string(*answer->text));
    g_object_unref(answer->request);
}

void finish_answer(App::State* state, WebKitURISchemeRequest* request, Answer& answer) {
    switch (answer.kind) {
    case Answer::Kind::json:
        if (answer.text.size() >= kScriptAnswerBytes && state->view != nullptr && state->page_is_trusted() &&
            is_string_variant_text(answer.text)) {
            auto* pending = new ScriptAnswer{state, request, std::make_shared<std::string>(std::move(answer.text)),
                                             std::to_string(++state->next_script_answer)};
            g_object_ref(request);
            // The text is valid UTF-8 without NUL (JSON text, decoded), so the variant can use
            // it as it is, with its terminating NUL; the bytes share the text until WebKit is done.
            auto* shared_text = new std::shared_ptr<std::string>(pending->text);
            GBytes* bytes = g_bytes_new_with_free_func(
                (*shared_text)->c_str(), (*shared_text)->size() + 1,
                [](gpointer p) { delete static_cast<std::shared_ptr<std::string>*>(p); }, shared_text);
            GVariantBuilder arguments;
            g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&arguments, "{sv}", "id", g_variant_new_string(pending->id.c_str()));
            g_variant_builder_add(&arguments, "{sv}", "text", g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE));
            g_bytes_unref(bytes);
            static constexpr char kStore[] =
                "return typeof window.__vornelda_store_answer === 'function' && window.__vornelda_store_answer(id, text);";
            webkit_web_view_call_async_javascript_function(state->view, kStore, -1, g_variant_builder_end(&arguments),
                                                           nullptr, nullptr, nullptr, on_script_answer_stored, pending);
            return;
        }
        finish_json_answer(state, request, std::move(answer.text));
        return;
    case Answer::Kind::bytes: {
        SoupMessageHeaders* headers = ipc_headers(state);
        soup_message_headers_append(headers, "X-Vornelda-Result", "bytes");
        finish(request, 200, "OK", "application/octet-stream", bytes_from_vector(std::move(answer.bytes)), headers);
        return;
    }
    case Answer::Kind::error: {
        SoupMessageHeaders* headers = ipc_headers(state);
        finish(request, 400, "Error", "text/plain; charset=utf-8", bytes_from_string(answer.text), headers);
        return;
    }
    }
}

std::vector<std::byte> read_body(WebKitURISchemeRequest* request) {
    std::vector<std::byte> body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr) return body;
    // Most calls carry a few bytes of arguments and come every few seconds (the status poll), so
    // the first read goes to the stack; only a body that fills it gets a big buffer, left
    // uninitialised because the stream overwrites it.
    std::array<std::byte, 16 * 1024> first;
    gsize read = 0;
    if (g_input_stream_read_all(stream, first.data(), first.size(), &read, nullptr, nullptr)) {
        body.assign(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(read));
        if (read == first.size()) {
            constexpr gsize kChunk = 1 << 20;
            auto chunk = std::make_unique_for_overwrite<std::byte[]>(kChunk);
            while (g_input_stream_read_all(stream, chunk.get(), kChunk, &read, nullptr, nullptr)) {
                body.insert(body.end(), chunk.get(), chunk.get() + read);
                if (read < kChunk) break;
            }
        }
    }
    g_object_unref(stream);
    return body;
}

bool origin_header_ok(const App::State* state, WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (headers == nullptr) return true;
    const char* origin = soup_message_headers_get_one(headers, "Origin");
    if (origin == nullptr) return true;  // same-origin requests may come without one
    return state->is_app_origin(origin);
}

void handle_ipc(App::State* state, WebKitURISchemeRequest* request, std::string_view encoded_name) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    std::string_view verb = method != nullptr ? method : "";
    if (verb == "OPTIONS" && state->ctx.config.development) {
        finish(request, 204, "No Content", "text/plain", g_bytes_new(nullptr, 0), ipc_headers(state));
        return;
    }
    if (verb != "POST") {
        finish_error_text(state, request, 405, "commands must be sent as POST requests");
        return;
    }
    // Only the main window's own pages may call commands.
    if (webkit_uri_scheme_request_get_web_view(request) != state->view || !state->page_is_trusted() ||
        !origin_header_ok(state, request)) {
        finish_error_text(state, request, 403, "commands are accepted only from the application's own window");
        return;
    }

    std::string name = percent_decode(encoded_name);
    std::vector<std::byte> body = read_body(request);

    CallRequest call{std::move(body), std::nullopt, std::nullopt};
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        if (const char* args = soup_message_headers_get_one(headers, "X-Vornelda-Args")) call.args_header = percent_decode(args);
        if (const char* key = soup_message_headers_get_one(headers, "X-Vornelda-Base64-Arg")) call.base64_arg = percent_decode(key);
    }

    g_object_ref(request);
    // Parsing a page's arguments (a page image is megabytes of JSON text) and delivering the
    // call both happen off the GTK main thread, so neither a large argument nor a command that
    // answers synchronously (and may wait on child processes) ever freezes the window.
    state->runtime.spawn([state, request, name = std::move(name), call = std::move(call)]() mutable {
        auto [args, bytes] = call_arguments(std::move(call));
        if (args.is_discarded()) {
            state->run_on_main_thread([state, request, name] {
                finish_error_text(state, request, 400, "the arguments of command " + name + " are not valid JSON");
                g_object_unref(request);
            });
            return;
        }
        Invocation invocation(std::move(name), std::move(args), std::move(bytes), state->handle,
                              state->ctx.config.window.label, [state, request](Answer answer) {
                                  auto shared = std::make_shared<Answer>(std::move(answer));
                                  state->run_on_main_thread([state, request, shared] {
                                      finish_answer(state, request, *shared);
                                      g_object_unref(request);
                                  });
                              });
        deliver_invocation(state, invocation);
    });
}

void serve(App::State* state, WebKitURISchemeRequest* request, std::string_view path) {
    auto served = serve_asset(state->ctx.assets, path);
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (served->mime_type == "text/html" && !state->csp.empty())
        soup_message_headers_append(headers, "Content-Security-Policy", state->csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    finish(request, 200, "OK", served->mime_type, bytes_from_vector(std::move(served->body)), headers);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* state = static_cast<App::State*>(data);
    const char* uri_text = webkit_uri_scheme_request_get_uri(request);
    std::string_view uri = uri_text != nullptr ? uri_text : "";
    if (!state->is_app_origin(uri) || !uri.starts_with(state->app_origin)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* path_text = webkit_uri_scheme_request_get_path(request);
    std::string_view path = path_text != nullptr ? path_text : "";
    if (path.starts_with(kIpcPrefix)) {
        handle_ipc(state, request, path.substr(kIpcPrefix.size()));
        return;
    }
    // A command call whose path was normalised away from the command path ("/__ipc/.." becomes
    // "/") must fail as a call, never be answered with a page the caller then tries to read.
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method != nullptr && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
        finish_error_text(state, request, 404, "no command at " + std::string(path));
        return;
    }
    serve(state, request, path);
}

} // namespace

void register_app_protocol(App::State* state, WebKitWebContext* web_context) {
    webkit_web_context_register_uri_scheme(web_context, "vornelda", on_scheme_request, state, nullptr);
}

} // namespace ws
