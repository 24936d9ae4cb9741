#include "window_shell/json_text.hpp"

#include "window_shell/text_scan.hpp"

#include <random>
#include <vector>

namespace ws {
namespace {

// What is left of a text once its long plain string values are cut out: each is replaced by a
// marker string that no page or sidecar sends (a NUL, a per-process random tag and its index).
struct Skeleton {
    std::string text;
    std::vector<std::string_view> strings;  // the cut strings' contents, in order
};

const std::string& marker_tag() {
    static const std::string tag = [] {
        std::random_device random;
        std::string out = "long-string-";
        for (int i = 0; i < 4; ++i) out += std::to_string(random());
        return out + "-";
    }();
    return tag;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Nullopt when a string runs to the end of the text unclosed (the parser then has the say).
std::optional<Skeleton> skeleton_of(std::string_view text) {
    Skeleton out;
    std::size_t copied = 0;  // text before this offset is in out.text already
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            ++i;
            continue;
        }
        const std::size_t open = i;
        bool escaped = false;
        const std::size_t j = find_json_string_end(text, open + 1, escaped);
        if (j == std::string_view::npos) return std::nullopt;
        const std::string_view content = text.substr(open + 1, j - open - 1);
        i = j + 1;
        if (escaped || content.size() < kLongJsonString) continue;
        std::size_t after = i;
        while (after < text.size() && is_space(text[after])) ++after;
        if (after < text.size() && text[after] == ':') continue;  // an object key stays where it is
        if (!is_plain_json_string_content(content)) continue;
        out.text.append(text.substr(copied, open - copied));
        out.text += "\"\\u0000" + marker_tag() + std::to_string(out.strings.size()) + "\"";
        out.strings.push_back(content);
        copied = i;
    }
    out.text.append(text.substr(copied));
    return out;
}

void restore_strings(nlohmann::json& value, const std::vector<std::string_view>& strings, const std::string& prefix) {
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (s.size() > prefix.size() && s.compare(0, prefix.size(), prefix) == 0) {
            const std::size_t index = std::stoul(s.substr(prefix.size()));
            if (index < strings.size()) value = std::string(strings[index]);
        }
        return;
    }
    if (value.is_structured())
        for (auto& item : value) restore_strings(item, strings, prefix);
}

} // namespace

std::optional<nlohmann::json> parse_json_with_long_strings(std::string_view text) {
    auto skeleton = skeleton_of(text);
    nlohmann::json value = nlohmann::json::parse(skeleton ? std::string_view(skeleton->text) : text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    if (skeleton && !skeleton->strings.empty())
        restore_strings(value, skeleton->strings, std::string(1, '\0') + marker_tag());
    return value;
}

std::expected<void, std::string> check_json_text(std::string_view text) {
    auto skeleton = skeleton_of(text);
    if (skeleton && nlohmann::json::accept(skeleton->text)) return {};
    // Not valid: the parser reads the whole text again, for its own wording of the fault.
    try {
        (void)nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

} // namespace ws
