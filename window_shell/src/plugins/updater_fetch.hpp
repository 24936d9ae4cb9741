#pragma once

// Internal to the updater: HTTP GET with the updater's transport rules.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ws::updater {

struct GetHandlers {
    // Once, before the first chunk (or at the end of an empty body): the announced size.
    std::function<void(std::optional<std::uint64_t>)> started;
    // Every chunk of the body, in order; returning false stops the transfer.
    std::function<bool(std::string_view)> chunk;
};

// GET of an https address (plain http only to this machine), certificates checked, redirects
// followed to https only. timeout_ms 0: no total limit (a stalled transfer still ends).
std::expected<void, std::string> http_get(const std::string& url, long timeout_ms, const GetHandlers& handlers);

} // namespace ws::updater
