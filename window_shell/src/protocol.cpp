#include "shell_state.hpp"

#include "window_shell/call_arguments.hpp"

#include <libsoup/soup.h>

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

void finish_answer(const App::State* state, WebKitURISchemeRequest* request, Answer& answer) {
    SoupMessageHeaders* headers = ipc_headers(state);
    switch (answer.kind) {
    case Answer::Kind::json:
        soup_message_headers_append(headers, "X-Vornelda-Result", "json");
        finish(request, 200, "OK", "application/json", bytes_taking_string(std::move(answer.text)), headers);
        break;
    case Answer::Kind::bytes:
        soup_message_headers_append(headers, "X-Vornelda-Result", "bytes");
        finish(request, 200, "OK", "application/octet-stream", bytes_from_vector(std::move(answer.bytes)), headers);
        break;
    case Answer::Kind::error:
        finish(request, 400, "Error", "text/plain; charset=utf-8", bytes_from_string(answer.text), headers);
        break;
    }
}

std::vector<std::byte> read_body(WebKitURISchemeRequest* request) {
    std::vector<std::byte> body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr) return body;
    std::vector<std::byte> chunk(1 << 20);
    for (;;) {
        gsize read = 0;
        if (!g_input_stream_read_all(stream, chunk.data(), chunk.size(), &read, nullptr, nullptr)) break;
        body.insert(body.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(read));
        if (read < chunk.size()) break;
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
