/*
 * Runs one HTTP exchange through libcurl and returns either the response or a failure. Incoming
 * bytes go into the response through append_body, and an optional multi-part JSON body is sent
 * through read_body, which uses a BodyReader cursor. The curl handle and the header list are held
 * by unique_ptrs with custom deleters, so every return path frees them.
 */
#include "sidecar/net/loopback_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace vornelda::sidecar {
namespace {

// call_once keeps curl_global_init to a single run, even when several threads begin exchanges at
// once, and before any easy handle is made.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    // Returning the full count tells curl every byte was taken; a smaller value would make it
    // abort the transfer.
    return size * count;
}

// Cursor that persists between read_body calls: part indexes the current view and offset counts
// the bytes of it already sent.
struct BodyReader {
    const std::vector<std::string_view>* parts;
    std::size_t part = 0;
    std::size_t offset = 0;
};

std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* reader = static_cast<BodyReader*>(user);
    std::size_t room = size * count;
    std::size_t written = 0;
    // Fills curl's buffer across part boundaries. For parts of 3 and 5 bytes with room 4, it
    // copies 3, then 1, leaving part 1 at offset 1. Returning 0 ends the body.
    while (room > 0 && reader->part < reader->parts->size()) {
        std::string_view current = (*reader->parts)[reader->part];
        std::size_t n = std::min(room, current.size() - reader->offset);
        std::memcpy(buffer + written, current.data() + reader->offset, n);
        written += n;
        room -= n;
        reader->offset += n;
        // Also advances past empty parts, where n is 0, so the loop cannot spin.
        if (reader->offset == current.size()) {
            ++reader->part;
            reader->offset = 0;
        }
    }
    return written;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

} // namespace

std::expected<LoopbackResponse, LoopbackFailure> loopback_exchange(const LoopbackRequest& request) {
    init_curl_once();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(LoopbackFailure{false, "could not create an HTTP client"});

    LoopbackResponse response;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_slist* raw_headers = nullptr;
    const std::string token_header = "X-Vornelda-Token: " + request.token;
    if (!request.token.empty()) raw_headers = curl_slist_append(raw_headers, token_header.c_str());
    // The OCR bodies are megabytes; waiting for a 100 Continue would only add a round trip.
    raw_headers = curl_slist_append(raw_headers, "Expect:");
    if (request.json_body) raw_headers = curl_slist_append(raw_headers, "Content-Type: application/json");
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // An empty proxy plus a no-proxy list of "*" stops curl from taking a proxy from the
    // environment.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // READDATA points at this local, which stays alive until curl_easy_perform returns.
    BodyReader reader{request.json_body ? &*request.json_body : nullptr};
    if (request.json_body) {
        curl_off_t total = 0;
        for (auto part : *request.json_body) total += static_cast<curl_off_t>(part.size());
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, read_body);
        curl_easy_setopt(c, CURLOPT_READDATA, &reader);
        // The declared total, for example 10 + 20 = 30, lets curl send Content-Length instead of
        // chunked encoding.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, total);
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = curl_easy_perform(c);
    // The status stays 0 when no response line arrived, which sets response_arrived below.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    if (rc != CURLE_OK) {
        std::string message = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
        return std::unexpected(LoopbackFailure{response.status != 0, std::move(message)});
    }
    char* content_type = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
        response.content_type = content_type;
    return response;
}

} // namespace vornelda::sidecar
