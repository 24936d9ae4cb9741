#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornelda::sidecar {

// One HTTP exchange with the sidecar on 127.0.0.1. Never uses a proxy (the system's included),
// never sends `Expect: 100-continue`, and carries the sidecar's token in `X-Vornelda-Token` when
// one is given.
struct LoopbackRequest {
    std::string url;
    // POST with Content-Type application/json when set, else GET. The body is sent as the
    // concatenation of its parts, so a page image need not be copied into one buffer; the parts
    // must stay alive until the exchange returns.
    std::optional<std::vector<std::string_view>> json_body;
    std::chrono::milliseconds timeout;     // total limit, from sending until the body is read
    // Empty: no token header. The health check sends none: whatever answers on the port would
    // learn it, and with it the means to prove itself the engine.
    std::string token;
};

struct LoopbackResponse {
    long status = 0;
    std::string content_type;  // as sent, empty when absent
    std::string body;          // raw bytes
};

struct LoopbackFailure {
    bool response_arrived = false;  // false: no answer at all; true: the body could not be read
    std::string message;            // the HTTP client's error text
};

std::expected<LoopbackResponse, LoopbackFailure> loopback_exchange(const LoopbackRequest& request);

} // namespace vornelda::sidecar
