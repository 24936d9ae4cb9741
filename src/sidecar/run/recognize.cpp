#include "sidecar/run/recognize.hpp"

#include "sidecar/net/body_text.hpp"
#include "sidecar/base/log.hpp"
#include "sidecar/net/loopback_http.hpp"
#include "sidecar/run/restart.hpp"
#include "sidecar/run/sidecar_token.hpp"
#include "sidecar/run/spawn.hpp"
#include "sidecar/state/state.hpp"

#include <window_shell/json_text.hpp>
#include <window_shell/text_scan.hpp>

#include <chrono>
#include <exception>
#include <string_view>
#include <vector>

namespace vornelda::sidecar {
namespace {

constexpr std::chrono::milliseconds kOcrTimeout{300'000};

// A text as the parts of a JSON string. Page images are megabytes of base64, which needs no
// escaping, so they are sent from the caller's own buffer; anything else is escaped into `scratch`.
void add_json_string(std::vector<std::string_view>& parts, std::string& scratch, const std::string& text) {
    if (ws::is_plain_json_string_content(text)) {
        parts.push_back("\"");
        parts.push_back(text);
        parts.push_back("\"");
    } else {
        scratch = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        parts.push_back(scratch);
    }
}

// {"erasureMode":…,"file":…,"fileType":1,"filename":…}, compact, in this key order.
struct OcrRequestBody {
    OcrRequestBody(const std::string& file, const std::string& filename, const std::string& erasure_mode) {
        parts.push_back("{\"erasureMode\":");
        add_json_string(parts, escaped[0], erasure_mode);
        parts.push_back(",\"file\":");
        add_json_string(parts, escaped[1], file);
        parts.push_back(",\"fileType\":1,\"filename\":");
        add_json_string(parts, escaped[2], filename);
        parts.push_back("}");
    }
    OcrRequestBody(const OcrRequestBody&) = delete;
    OcrRequestBody& operator=(const OcrRequestBody&) = delete;

    std::string escaped[3];
    std::vector<std::string_view> parts;
};

long long ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The sidecar's answer that the page itself cannot be read (not an image, empty, too large, a
// format it refuses). Restarting the sidecar would not change that answer, so it is the page's
// error. A refusal of our token (403), an unknown endpoint or method (404, 405) and the passing
// statuses (408, 429) say nothing about the page and keep the restart-and-retry.
bool rejects_the_page(long status) {
    return status >= 400 && status <= 499 && status != 403 && status != 404 && status != 405 && status != 408 &&
           status != 429;
}

// One attempt; changes no engine state. `status` receives the answer's HTTP status (0: none).
std::expected<ws::JsonText, std::string> post_ocr(const std::string& file, const std::string& filename,
                                                  const std::string& erasure_mode, long& status) {
    status = 0;
    const auto started = std::chrono::steady_clock::now();
    const std::string url = "http://127.0.0.1:" + std::to_string(SERVICE_PORT.load()) + "/ocr";
    const OcrRequestBody body(file, filename, erasure_mode);
    const auto built = std::chrono::steady_clock::now();

    auto response = loopback_exchange({url, body.parts, kOcrTimeout, current_sidecar_token()});
    const auto answered = std::chrono::steady_clock::now();
    if (!response) {
        if (response.error().response_arrived) return std::unexpected("Local OCR response failed: " + response.error().message);
        return std::unexpected("Local OCR request failed for " + url + ": " + response.error().message);
    }
    status = response->status;
    std::string text = decode_body_text(response->body, response->content_type);
    if (response->status < 200 || response->status > 299) return std::unexpected(std::move(text));

    // The answer goes to the page as the text it came in, once it is known to be one JSON value:
    // nothing here reads it, and a 14 MB erased background is not worth a DOM and a re-serialising.
    if (auto valid = ws::check_json_text(text); !valid)
        return std::unexpected("Local OCR JSON parse failed: " + valid.error());
    // Where the time of one request goes, for measuring the native share of a page's OCR.
    if (log::enabled(log::Level::Debug)) {
        const auto parsed = std::chrono::steady_clock::now();
        log::debug("Local OCR request timing: body " + std::to_string(ms_between(started, built)) +
                   " ms, post and answer " + std::to_string(ms_between(built, answered)) +
                   " ms, decode and check " + std::to_string(ms_between(answered, parsed)) + " ms");
    }
    return ws::JsonText{std::move(text)};
}

// Pages go only to the sidecar this application started and whose health it has seen proven: a
// sidecar that has ended may have left its port to any other local program.
bool engine_ready() {
    return SERVICE_READY.load() && OCR_READY.load() && recorded_sidecar_state() == RecordedSidecar::Running;
}

std::expected<ws::JsonText, std::string> recognize(ws::AppHandle& app, const std::string& file,
                                                     const std::string& filename, const std::string& erasure_mode) {
    if (!engine_ready()) {
        if (auto restarted = restart_sidecar(app); !restarted) return std::unexpected(restarted.error());
    }
    long status = 0;
    auto first = post_ocr(file, filename, erasure_mode, status);
    if (first || rejects_the_page(status)) return first;

    const std::string& e1 = first.error();
    log::warn("Local OCR request failed once, restarting sidecar: " + e1);
    if (auto restarted = restart_sidecar(app); !restarted) return std::unexpected(restarted.error());

    auto second = post_ocr(file, filename, erasure_mode, status);
    if (second) return second;
    return std::unexpected(e1 + "; retry failed: " + second.error());
}

} // namespace

std::expected<ws::JsonText, std::string> local_ocr_recognize(ws::AppHandlePtr app, const std::string& file,
                                                                const std::string& filename,
                                                                std::optional<std::string> erasure_mode) {
    try {
        return recognize(*app, file, filename, erasure_mode.value_or("standard"));
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Local OCR request failed: ") + e.what());
    } catch (...) {
        return std::unexpected(std::string("Local OCR request failed"));
    }
}

} // namespace vornelda::sidecar
