#include "config/application_context.hpp"

namespace vornelda::config {

std::set<std::string> main_window_permissions() {
    return {
        "plugin:dialog|open",
        "plugin:dialog|save",
        "plugin:fs|exists",
        "plugin:fs|mkdir",
        "plugin:fs|read_file",
        "plugin:fs|write_file",
        "plugin:path|resolve_directory",
        "plugin:shell|open",
        "plugin:process|exit",
        "plugin:process|restart",
        "plugin:updater|check",
        "plugin:updater|download_and_install",
    };
}

std::vector<std::string> fs_scope_patterns() { return {"$APPCACHE", "$APPCACHE/**"}; }

std::vector<std::pair<std::string, std::string>> content_security_policy() {
    // Scripts only from the packaged files (their hashes are appended); inline style is
    // allowed because the toast library injects its stylesheet at run time.
    return {
        {"default-src", "'self'"},
        {"script-src", "'self'"},
        {"style-src", "'self' 'unsafe-inline'"},
        {"img-src", "'self' data: blob:"},
        {"font-src", "'self' data:"},
        {"connect-src", "'self' data: blob:"},
        {"worker-src", "'self' blob:"},
        {"object-src", "'none'"},
        {"base-uri", "'none'"},
        {"form-action", "'none'"},
        {"frame-ancestors", "'none'"},
    };
}

} // namespace vornelda::config
