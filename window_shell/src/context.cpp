#include "window_shell/context.hpp"

namespace ws {

// Joins directives with "; " in config.csp's iteration order. The packed script hashes are
// appended only to script-src.
std::string content_security_policy(const AppConfig& config, const std::vector<std::string>& script_hashes) {
    std::string out;
    for (const auto& [directive, sources] : config.csp) {
        if (!out.empty()) out += "; ";
        out += directive;
        if (!sources.empty()) out += " " + sources;
        if (directive == "script-src")
            for (const auto& hash : script_hashes) out += " " + hash;
    }
    return out;
}

} // namespace ws
