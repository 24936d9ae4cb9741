/*
 * Fetches a URL with libcurl into a part file beside the destination, resuming it with a Range
 * request when it can, then checks the size and SHA-256 before renaming the part file into place.
 * download_file_with_progress decides whether to resume, builds a Transfer and hands it to
 * run_transfer, which sets up one curl handle and runs it. curl feeds header lines to
 * Transfer::on_header and body chunks to Transfer::on_body. process_headers runs once, on the
 * first body chunk or after curl returns; it checks the status and Content-Range, opens the part
 * file and sets the progress total. A response that cannot continue the part file sets
 * restart_from_zero, and the caller retries once from byte zero.
 */
#include "sidecar/net/download.hpp"

#include "sidecar/base/progress.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/base/unique_fd.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <mutex>
#include <system_error>

namespace vornelda::sidecar {
namespace {

// Passed as CURLOPT_TIMEOUT, so it bounds the whole attempt, from connecting through the last body
// byte, not just idle time.
constexpr long DOWNLOAD_TIMEOUT_SECONDS = 900;
// Passed as CURLOPT_MAXREDIRS; curl fails the transfer rather than follow more redirects than
// this.
constexpr long MAX_REDIRECTS = 10;

// Used only to build error texts; an unlisted code gives an empty view, so status_text then prints
// the number alone.
std::string_view reason_phrase(long code) {
    switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
    }
}

// Example: 404 gives "404 Not Found", while an unlisted 299 gives just "299".
std::string status_text(long code) {
    std::string text = std::to_string(code);
    if (auto reason = reason_phrase(code); !reason.empty()) {
        text += ' ';
        text += reason;
    }
    return text;
}

// Allows only tab and printable ASCII (space through '~'), so header values with control or
// non-ASCII bytes are neither parsed nor copied into an error message.
bool header_value_is_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

// Spaces and tabs are stripped on both ends, and CR and LF only on the right, because curl passes
// header lines with their line ending attached.
std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// A single optional '+' is allowed; from_chars rejects '-', empty text, trailing characters and
// values above 2^64-1. "+12" gives 12, while "12x" and "" give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The first byte position of a Content-Range value ("bytes 100-199/1000" -> 100).
std::optional<std::uint64_t> parse_content_range_start(std::string_view value) {
    value = trim_ascii(value);
    if (value.starts_with("bytes")) value.remove_prefix(5);
    value = trim_ascii(value);
    auto dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return parse_u64(trim_ascii(value.substr(0, dash)));
}

// One of three outcomes: the path exists with its size; it is absent with error 0; or error holds
// the errno of any other stat failure.
struct FileStat {
    bool exists = false;
    std::uint64_t size = 0;
    int error = 0;
};

// ENOENT and ENOTDIR both mean the path is simply absent. Any other failure, such as EACCES, is
// returned as an error so the caller stops instead of guessing.
FileStat stat_path(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return {true, static_cast<std::uint64_t>(st.st_size), 0};
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return {false, 0, errno};
}

// Lets a pinned digest given in upper case compare equal to sha256_file_hex's lower-case output.
std::string lower_hex(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// call_once runs both library initialisations for the first caller only; concurrent callers wait
// until it is done, so no curl handle is created before curl_global_init has finished.
void ensure_curl_global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        if (sodium_init() < 0) {
            // SHA-256 needs no initialised state; nothing else of the library is used.
        }
    });
}

// One HTTP exchange of a download: headers are collected for the final response, and the body is
// written to the part file once the headers have been accepted.
struct Transfer {
    // phase and message are kept as views, so the caller's strings must outlive the Transfer.
    Transfer(ws::AppHandle& app_, std::string_view phase_, std::string_view message_, std::uint8_t start_,
             std::uint8_t end_, std::uint64_t expected_, std::uint64_t max_, std::uint64_t existing_, bool resume_,
             std::filesystem::path part_)
        : app(app_), phase(phase_), message(message_), start_percent(start_), end_percent(end_),
          expected_size(expected_), max_size(max_), existing_size(existing_), resume(resume_),
          part(std::move(part_)) {}

    ws::AppHandle& app;
    std::string_view phase;
    std::string_view message;
    std::uint8_t start_percent;
    std::uint8_t end_percent;
    std::uint64_t expected_size;
    std::uint64_t max_size; // the bound when expected_size is 0
    // Bytes already in the part file. They give the Range start, and a 206's Content-Range start
    // must equal this value before anything is appended.
    std::uint64_t existing_size;
    bool resume;
    std::filesystem::path part;
    // Set by run_transfer so process_headers can query the response code. The handle is freed when
    // run_transfer returns.
    CURL* curl = nullptr;

    // Headers of the latest response.
    std::optional<std::string> content_range;
    std::optional<std::string> content_length;
    std::optional<std::string> location;
    // True once the blank line ending a header block has arrived. run_transfer uses it to tell a
    // complete response from one cut off mid-headers.
    bool headers_ended = false;

    // Makes process_headers run once per Transfer, whether from the first body chunk or from
    // run_transfer after curl returns.
    bool headers_processed = false;
    bool restart_from_zero = false; // a 206 that does not continue our part file
    bool oversized = false;          // the body ran past the expected (or the largest) size
    std::optional<std::string> error; // set when we abort the transfer ourselves
    // The open part file. It stays open after the transfer so the caller can fstat it, and it is
    // reset before the part file is removed or renamed.
    UniqueFd file;
    // Denominator for progress. It starts at 1 so the division never sees zero.
    std::uint64_t total = 1;
    // Counts the bytes in the part file, including the existing ones when appending.
    std::uint64_t downloaded = 0;
    std::uint8_t last_percent = 0;

    // Steps after the headers: status check, append decision, total, opening the part file.
    // Returns false (with `error` or `restart_from_zero` set) when the body must not be written.
    bool process_headers() {
        headers_processed = true;
        long code = 0;
        // This is the code of the last response, after every redirect curl followed.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        if (resume && code == 416) {
            // Nothing left after our part file's end: it is complete or longer than the file. The
            // size or the digest cannot be told from here, so fetch it whole.
            restart_from_zero = true;
            return false;
        }
        // The Location value appears in the error only when it is printable ASCII, so control
        // bytes never reach the message.
        if (code >= 300 && code <= 399 && location) {
            // A redirect that reaches us was not followed: from an https address to a plain one.
            error = "Failed to download " + std::string(message) + ": refused to follow a redirect to " +
                    (header_value_is_text(*location) ? *location : std::string("another address"));
            return false;
        }
        // Any other non-2xx code fails here, including a 3xx without Location, e.g. "HTTP 503
        // Service Unavailable".
        if (code < 200 || code > 299) {
            error = std::string(message) + " download failed: HTTP " + status_text(code);
            return false;
        }
        std::optional<std::uint64_t> range_total;
        std::optional<std::uint64_t> range_start;
        if (content_range && header_value_is_text(*content_range)) {
            range_total = parse_content_range_total(*content_range);
            range_start = parse_content_range_start(*content_range);
        }
        // Only a 206 to a request that sent Range is appended. A 200 to a Range request carries
        // the whole file and overwrites the part file through O_TRUNC.
        bool append = resume && code == 206;
        // Comparing the optional with a plain value makes a 206 with no parseable start count as a
        // mismatch. Example: with 1000 existing bytes, "bytes 1000-4999/5000" appends and "bytes
        // 0-4999/5000" restarts.
        if (append && range_start != existing_size) {
            // Appending a range that does not begin where our part file ends would corrupt the
            // file; fetch it whole instead.
            restart_from_zero = true;
            return false;
        }
        // A 206 that was not asked for is accepted only when it starts at byte 0 or gives no
        // start, since it then begins with the file's first byte.
        if (!append && code == 206 && range_start.value_or(0) != 0) {
            error = "Failed while downloading " + std::string(message) + ": server sent a partial body from byte " +
                    std::to_string(*range_start) + " that was not asked for";
            return false;
        }
        std::optional<std::uint64_t> length;
        if (content_length && header_value_is_text(*content_length)) length = parse_u64(trim_ascii(*content_length));
        // Sources of the total, in order: the Content-Range total, the expected size, then
        // Content-Length. When appending, the existing bytes are added to Content-Length because
        // it counts only the range; 1000 existing plus Content-Length 4000 gives 5000.
        if (range_total) {
            total = *range_total;
        } else if (expected_size != 0) {
            total = expected_size;
        } else if (length) {
            total = append ? *length + existing_size : *length;
        } else {
            total = 1;
        }
        // A "bytes 0-0/0" header or Content-Length 0 would give 0; using 1 keeps record_progress
        // from dividing by zero.
        if (total == 0) total = 1;

        // O_APPEND writes after the bytes already there, and O_TRUNC discards an old part file
        // before a whole body is written. Mode 0666 is narrowed by the process umask.
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
        int fd = ::open(part.c_str(), flags, 0666);
        if (fd < 0) {
            error = "Failed to open " + path_text(part) + ": " + system_error_text(errno);
            return false;
        }
        file.reset(fd);
        // Counting from the resume offset makes the percentage reflect the whole file, not just
        // this request.
        downloaded = append ? existing_size : 0;
        last_percent = start_percent;
        return true;
    }

    // write may store fewer bytes than asked, so it loops until the chunk is done and retries on
    // EINTR. Any other failure sets `error`, and on_body then returns 0 so curl aborts.
    bool write_chunk(const char* data, std::size_t size) {
        while (size > 0) {
            ssize_t n = ::write(file.get(), data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                error = "Failed to write " + path_text(part) + ": " + system_error_text(errno);
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Maps downloaded/total into the percent band. Example: start 10, end 60, 2500 of 5000 bytes
    // gives ratio 0.5, x 25 and p 35. An event is sent only when the whole percent changes, and a
    // reversed band gives span 0, which keeps p at start.
    void record_progress(std::size_t chunk) {
        downloaded += chunk;
        const unsigned span = end_percent < start_percent ? 0u : static_cast<unsigned>(end_percent - start_percent);
        double ratio = std::min(static_cast<double>(downloaded) / static_cast<double>(total), 1.0);
        double x = std::clamp(std::round(ratio * span), 0.0, 255.0);
        unsigned p = std::min(static_cast<unsigned>(start_percent) + static_cast<unsigned>(x), 255u);
        if (p != last_percent) {
            last_percent = static_cast<std::uint8_t>(p);
            emit_setup_event(app, phase, message, static_cast<std::uint8_t>(std::min<unsigned>(end_percent, p)),
                             "downloading", downloaded, total, std::nullopt);
        }
    }

    // curl calls this once per header line, including status lines and blank lines, for each
    // response in a redirect chain and for interim 1xx answers. Any return other than size*count
    // makes curl abort. Names are lower-cased because header names ignore case, and a repeated
    // header keeps its last value.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        std::string_view line(data, size * count);
        try {
            if (line.starts_with("HTTP/")) {
                // A new response (after a redirect or an interim answer): forget the previous headers.
                self->content_range.reset();
                self->content_length.reset();
                self->location.reset();
                self->headers_ended = false;
            } else if (trim_ascii(line).empty()) {
                self->headers_ended = true;
            } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
                std::string name(trim_ascii(line.substr(0, colon)));
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                std::string value(trim_ascii(line.substr(colon + 1)));
                if (name == "content-range") self->content_range = value;
                if (name == "content-length") self->content_length = value;
                if (name == "location") self->location = value;
            }
        } catch (...) {
            // Nothing may unwind through the HTTP library; stop the transfer instead.
            self->error = "Failed to download " + std::string(self->message) + ": internal error";
            return 0;
        }
        return size * count;
    }

    // Headers are handled on the first body chunk because only then is the final response known.
    // Returning 0 aborts curl with a write error, which run_transfer replaces with `error` or
    // treats as a restart. Example: with expected size 5000 and 4500 bytes written, a 1000-byte
    // chunk reaches 5500 and is refused.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        const std::size_t bytes = size * count;
        try {
            if (!self->headers_processed && !self->process_headers()) return 0;
            if (!self->file) return 0;
            // An empty chunk returns 0, which equals its size, so curl does not count it as a
            // failure.
            if (bytes == 0) return 0;
            // A server that sends more than the file's size may never stop; the bytes past the
            // size cannot be the file, so stop here instead of filling the disk. Without a known
            // size the largest one a download may have bounds it just the same.
            const std::uint64_t limit = self->expected_size != 0 ? self->expected_size : self->max_size;
            if (self->downloaded + bytes > limit) {
                self->oversized = true;
                self->error = std::string(self->message) + " has unexpected size: got more than " +
                              std::to_string(limit) + ", expected " +
                              (self->expected_size != 0 ? "" : "at most ") + std::to_string(limit);
                return 0;
            }
            if (!self->write_chunk(data, bytes)) return 0;
            self->record_progress(bytes);
        } catch (...) {
            self->error = "Failed while downloading " + std::string(self->message) + ": internal error";
            return 0;
        }
        return bytes;
    }
};

const char* redirect_protocols(std::string_view url) {
    constexpr std::string_view https = "https://";
    const bool encrypted = url.size() >= https.size() &&
                           std::equal(https.begin(), https.end(), url.begin(), [](char a, char b) {
                               return a == std::tolower(static_cast<unsigned char>(b));
                           });
    return encrypted ? "https" : "http,https";
}

// One request of a download; `resume` decides whether Range is sent.
std::expected<void, std::string> run_transfer(Transfer& t, std::string_view url) {
    ensure_curl_global_init();
    // Each attempt gets a fresh handle; Cleanup frees it on every return path, including early
    // errors.
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return std::unexpected("Failed to download " + std::string(t.message) + ": cannot create HTTP client");
    struct Cleanup {
        CURL* c;
        ~Cleanup() { curl_easy_cleanup(c); }
    } cleanup{curl};
    t.curl = curl;

    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string url_text(url);
    curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps curl from using signals, which matters when it runs outside the main thread of a
    // multi-threaded process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, DOWNLOAD_TIMEOUT_SECONDS);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    // OpenSSL's own way to name another certificate store is honoured, as the platform's tools
    // do; verification stays on either way.
    if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file != nullptr && *ca_file != '\0')
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file);
    // Restricts the first URL to http and https; no other scheme is fetched.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A download that starts encrypted stays encrypted: a redirect to plain http would hand the
    // file (and the choice of its bytes) to anyone on the path.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(url));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // Example: 1000 existing bytes gives "1000-", which asks for byte 1000 through the end.
    const std::string range = std::to_string(t.existing_size) + "-";
    if (t.resume) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());

    // First event at start_percent. The total is the expected size, or 0 when it is unknown.
    emit_setup_event(t.app, t.phase, t.message, t.start_percent, "downloading", t.resume ? t.existing_size : 0,
                     t.expected_size, std::nullopt);

    CURLcode rc = curl_easy_perform(curl);
    // Checked first because a restart also aborts curl, yet it is no failure: the caller retries
    // from byte zero.
    if (t.restart_from_zero) return {};
    // Our own message is more specific than curl's generic write error for an aborted callback.
    if (t.error) return std::unexpected(*t.error);
    const std::string curl_error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // No body chunk arrived. Either the body was empty, such as a zero-length file, or the
    // exchange failed before any body byte.
    if (!t.headers_processed) {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        // Headers that arrived whole count as a response even when the body then failed.
        const bool have_response = rc == CURLE_OK || (code > 0 && t.headers_ended);
        if (!have_response) return std::unexpected("Failed to download " + std::string(t.message) + ": " + curl_error);
        if (!t.process_headers()) {
            if (t.restart_from_zero) return {};
            return std::unexpected(*t.error);
        }
    }
    if (rc != CURLE_OK) return std::unexpected("Failed while downloading " + std::string(t.message) + ": " + curl_error);
    return {};
}

} // namespace

// Only the last extension changes; a destination without one gets ".download" appended, so "model"
// becomes "model.download".
std::filesystem::path download_part_path(const std::filesystem::path& destination) {
    auto part = destination;
    part.replace_extension("download");
    return part;
}

std::optional<std::uint64_t> parse_content_range_total(std::string_view value) {
    auto slash = value.rfind('/');
    std::string_view total = slash == std::string_view::npos ? value : value.substr(slash + 1);
    return parse_u64(trim_unicode_whitespace(total));
}

// Streams the file in 64 KiB reads into libsodium's SHA-256, retrying on EINTR. The 32-byte digest
// becomes 64 hex characters, high nibble first.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected("Failed to read " + path_text(path) + ": " + system_error_text(errno));
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::array<unsigned char, 65536> buffer;
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("Failed to read " + path_text(path) + ": " + system_error_text(errno));
        }
        crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    }
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256_final(&state, digest.data());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}

std::expected<void, std::string> download_file_with_progress(ws::AppHandle& app, std::string_view url,
                                                             const std::filesystem::path& destination,
                                                             std::uint64_t expected_size, std::string_view phase,
                                                             std::string_view message, std::uint8_t start_percent,
                                                             std::uint8_t end_percent,
                                                             std::string_view expected_sha256,
                                                             std::uint64_t max_size) {
    // Normalised once here so both the existing-destination check and the final check compare
    // lower-case text.
    const std::string want_digest = lower_hex(expected_sha256);
    std::error_code ec;

    // 1. A complete destination needs no network.
    FileStat dest = stat_path(destination);
    if (dest.error != 0)
        return std::unexpected("Failed to read " + path_text(destination) + ": " + system_error_text(dest.error));
    if (dest.exists) {
        // With expected_size 0 any size passes, so only a pinned digest can reject an existing
        // file.
        bool acceptable = expected_size == 0 || dest.size == expected_size;
        if (acceptable && !want_digest.empty()) {
            // A file that was put there some other way must still be the one we trust.
            auto digest = sha256_file_hex(destination);
            acceptable = digest && *digest == want_digest;
        }
        if (acceptable) {
            emit_setup_event(app, phase, message, end_percent, "downloading", dest.size, dest.size, std::nullopt);
            return {};
        }
        // A destination that fails the checks is removed so the fresh fetch can be renamed over
        // its path.
        std::filesystem::remove(destination, ec);
        if (ec) return std::unexpected("Failed to replace partial " + path_text(destination) + ": " + ec.message());
    }

    // 2. The destination's folder.
    if (auto parent = destination.parent_path(); !parent.empty()) {
        // Succeeds without error when the folder already exists.
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected("Failed to create " + path_text(parent) + ": " + ec.message());
    }

    // 3. What is already there to resume from.
    const auto part = download_part_path(destination);
    FileStat part_stat = stat_path(part);
    // An absent part file gives 0, which means starting from scratch.
    std::uint64_t existing = part_stat.exists ? part_stat.size : 0;

    std::optional<Transfer> transfer;
    // At most two attempts. The second runs only when the first set restart_from_zero, and it
    // sends no Range because existing is then 0.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A pinned digest decides at the end whether the joined file is the right one, so a part
        // file is worth continuing even when the size is not known.
        const bool resume = existing > 0 && (existing < expected_size || (expected_size == 0 && !want_digest.empty()));
        // emplace destroys the previous Transfer first, which closes its part file.
        transfer.emplace(app, phase, message, start_percent, end_percent, expected_size, max_size, existing, resume,
                         part);
        auto result = run_transfer(*transfer, url);
        if (!result) {
            if (transfer->oversized) {
                // Larger than the file can be: nothing in it is worth resuming.
                transfer->file.reset();
                std::filesystem::remove(part, ec);
            }
            return std::unexpected(result.error());
        }
        if (!transfer->restart_from_zero) break;
        if (attempt == 1)
            return std::unexpected("Failed while downloading " + std::string(message) +
                                   ": server did not continue the partial download");
        existing = 0; // ask for the whole file next
    }
    if (!transfer || !transfer->file)
        return std::unexpected("Failed while downloading " + std::string(message) + ": no response body");

    // 15. The part file must be complete.
    struct stat st;
    if (::fstat(transfer->file.get(), &st) != 0)
        return std::unexpected("Failed to read " + path_text(part) + ": " + system_error_text(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A part longer than the file can never become right, so it is deleted and the size error
    // below is returned.
    if (expected_size != 0 && size > expected_size) {
        transfer->file.reset();
        std::filesystem::remove(part, ec);
    }
    if (expected_size != 0 && size != expected_size)
        return std::unexpected(std::string(message) + " has unexpected size: got " + std::to_string(size) +
                               ", expected " + std::to_string(expected_size));
    // Checking the part file before the rename means a file that fails the digest never takes the
    // destination's name.
    if (!want_digest.empty()) {
        auto digest = sha256_file_hex(part);
        if (!digest) return std::unexpected(digest.error());
        if (*digest != want_digest) {
            // Never keep (or resume) bytes that are not the file we trust.
            transfer->file.reset();
            std::filesystem::remove(part, ec);
            // The file itself is the subject: the progress message reads badly in an error.
            return std::unexpected(path_text(destination.filename()) + " has unexpected SHA-256: got " + *digest +
                                   ", expected " + want_digest);
        }
    }

    // 16. Into place.
    std::filesystem::rename(part, destination, ec);
    if (ec)
        return std::unexpected("Failed to move " + path_text(part) + " to " + path_text(destination) + ": " +
                               ec.message());
    emit_setup_event(app, phase, message, end_percent, "downloading", size, size, std::nullopt);
    // The descriptor still refers to the renamed file, so it is closed only after the final event.
    transfer->file.reset();
    return {};
}

std::expected<void, std::string> download_file_with_progress(ws::AppHandle& app,
                                                             const settings::DownloadSetting& source,
                                                             const std::filesystem::path& destination,
                                                             std::string_view phase, std::string_view message,
                                                             std::uint8_t start_percent, std::uint8_t end_percent) {
    // Forwards the setting's url, size, sha256 and max_size to the full overload unchanged.
    return download_file_with_progress(app, source.url, destination, source.size, phase, message, start_percent,
                                       end_percent, source.sha256, source.max_size);
}

} // namespace vornelda::sidecar
