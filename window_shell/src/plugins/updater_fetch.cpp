/*
 * Performs HTTP GETs for the updater with libcurl and passes the body to caller-supplied handlers.
 * http_get configures one easy handle. on_body, libcurl's write callback, checks the response
 * status on every chunk, fires the started handler once through Transfer::start, and passes each
 * chunk on. fetch_text builds on this by collecting the body into a string.
 */
#include "updater_fetch.hpp"

#include "window_shell/plugins/updater.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace ws::updater {
namespace {

struct Transfer {
    CURL* curl = nullptr;
    const GetHandlers* handlers = nullptr;
    bool started = false;
    // Set when on_body cut the transfer short because of a non-2xx status, so the result names the
    // status instead of libcurl's write error.
    bool refused_status = false;
    long status = 0;

    void start() {
        // start runs from the first chunk or, for an empty body, after the transfer; this flag
        // keeps it to one call.
        if (started) return;
        started = true;
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // libcurl reports -1 when no size was announced, and that becomes nullopt.
        if (handlers->started)
            handlers->started(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                          : std::nullopt);
    }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &transfer->status);
    // The body of an error answer is not the document or package asked for.
    if (transfer->status < 200 || transfer->status >= 300) {
        transfer->refused_status = true;
        // Returning fewer bytes than were given makes libcurl abort the transfer; the same happens
        // when the chunk handler returns false.
        return 0;
    }
    transfer->start();
    if (transfer->handlers->chunk && !transfer->handlers->chunk(std::string_view(data, length))) return 0;
    return length;
}

} // namespace

std::expected<void, std::string> http_get(const std::string& url, long timeout_ms, const GetHandlers& handlers) {
    if (!address_allowed(url)) return std::unexpected("refusing a non-https address: " + url);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected(std::string("the HTTP client could not be created"));
    Transfer transfer;
    transfer.curl = curl.get();
    transfer.handlers = &handlers;
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // The first request may use http or https; any redirect may lead only to https.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // OpenSSL's own way to name another certificate store is honoured, as the platform's tools
    // do; verification stays on either way.
    if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file != nullptr && *ca_file != '\0')
        curl_easy_setopt(c, CURLOPT_CAINFO, ca_file);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    // NOSIGNAL keeps libcurl from using signals for timeouts, which is required when transfers run
    // on several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // An empty string asks libcurl to offer every encoding it can decode and to decode the answer
    // itself.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "window-shell-updater");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    if (timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    // A package download has no total limit, but one that stops moving ends.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    const CURLcode code = curl_easy_perform(c);
    // A 204, or a 404 with no body, never reaches on_body, so the status is read again after the
    // transfer.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.status);
    if (transfer.refused_status || (code == CURLE_OK && (transfer.status < 200 || transfer.status >= 300)))
        return std::unexpected("the server answered " + std::to_string(transfer.status) + " for " + url);
    if (code != CURLE_OK)
        return std::unexpected(std::string(error[0] != '\0' ? error : curl_easy_strerror(code)) + " (" + url + ")");
    // An empty successful body has not fired started yet, so this call does it; after a non-empty
    // body it does nothing.
    transfer.start();
    return {};
}

std::expected<std::string, std::string> fetch_text(const std::string& url, long timeout_ms) {
    std::string body;
    GetHandlers handlers;
    handlers.chunk = [&body](std::string_view chunk) {
        body.append(chunk);
        return true;
    };
    auto got = http_get(url, timeout_ms, handlers);
    if (!got) return std::unexpected(got.error());
    return body;
}

} // namespace ws::updater
