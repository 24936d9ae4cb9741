/*
 * Reads, normalises and writes the chosen OCR provider, kept as one line in
 * D/manifests/ocr-provider.txt. Normalisation trims Unicode whitespace, lower-cases the text and
 * maps a fixed list of aliases onto PROVIDER_RAPID or PROVIDER_PADDLE; any other value is an
 * error. Reading falls back to PROVIDER_RAPID for a missing, unreadable, non-UTF-8 or unrecognised
 * file, so a provider is always returned. Writing creates the manifests folder first and reports
 * either failure as a message.
 */
#include "sidecar/state/provider.hpp"

#include "sidecar/state/layout.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/base/whole_file.hpp"

#include <array>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <locale.h>
#include <wctype.h>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vornelda::sidecar {
namespace {

// Lower-casing of valid UTF-8 text, character by character.
std::string lower_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // ASCII is folded without the locale, so the ASCII aliases match even where C.UTF-8 is
            // unavailable.
            out += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
            ++i;
            continue;
        }
        // Decode one sequence (the text is valid UTF-8 here), lower-case it, encode it again.
        std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        // For "é" (C3 A9): 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
        char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < n && i + k < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += n;
        // The one unconditional mapping to two characters: I WITH DOT ABOVE keeps its dot as a
        // combining mark, so "ONNXRUNT\u0130ME" does not pass for "onnxruntime".
        if (cp == 0x130) {
            out += "i\xCC\x87";
            continue;
        }
        // C.UTF-8 knows the Unicode case mappings; the process locale may not.
        static const locale_t utf8_locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        char32_t lower = utf8_locale != static_cast<locale_t>(0)
                             ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8_locale))
                             : cp;
        // Some mappings land in ASCII (KELVIN SIGN -> 'k'): those take one byte, never an overlong form.
        if (lower < 0x80) {
            out += static_cast<char>(lower);
        } else if (lower < 0x800) {
            out += static_cast<char>(0xC0 | (lower >> 6));
            out += static_cast<char>(0x80 | (lower & 0x3F));
        } else if (lower < 0x10000) {
            out += static_cast<char>(0xE0 | (lower >> 12));
            out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (lower & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (lower >> 18));
            out += static_cast<char>(0x80 | ((lower >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (lower & 0x3F));
        }
    }
    return out;
}

} // namespace

std::filesystem::path ocr_provider_path(const ws::AppHandle& app) { return manifests_dir(app) / "ocr-provider.txt"; }

std::expected<std::string, std::string> normalize_ocr_provider(std::string_view value) {
    std::string normalized = lower_case(trim_unicode_whitespace(value));
    // Matching is exact after normalisation: " Server " becomes "server" and maps to
    // PROVIDER_PADDLE.
    static constexpr std::array<std::string_view, 5> rapid = {"rapid", "rapidocr", "onnx", "onnxruntime", "compact"};
    static constexpr std::array<std::string_view, 3> paddle = {"paddle", "paddleocr", "server"};
    for (auto name : rapid)
        if (normalized == name) return std::string(PROVIDER_RAPID);
    for (auto name : paddle)
        if (normalized == name) return std::string(PROVIDER_PADDLE);
    // The message carries the normalised text, not the raw input.
    return std::unexpected("Unsupported OCR provider: " + normalized);
}

std::string current_ocr_provider(const ws::AppHandle& app) {
    std::ifstream in(ocr_provider_path(app), std::ios::binary);
    if (!in) return std::string(PROVIDER_RAPID);
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::string(PROVIDER_RAPID);
    std::string text = content.str();
    // Checked first because lower_case assumes valid UTF-8.
    if (!is_valid_utf8(text)) return std::string(PROVIDER_RAPID);
    auto provider = normalize_ocr_provider(text);
    return provider ? *provider : std::string(PROVIDER_RAPID);
}

std::string_view ocr_model_type_for(std::string_view provider) {
    // Anything other than PROVIDER_PADDLE, unknown strings included, gets "mobile".
    return provider == PROVIDER_PADDLE ? std::string_view("server") : std::string_view("mobile");
}

std::expected<void, std::string> write_ocr_provider(const ws::AppHandle& app, std::string_view provider) {
    std::error_code ec;
    // Succeeds when the folder already exists; only a real failure sets ec.
    std::filesystem::create_directories(manifests_dir(app), ec);
    if (ec) return std::unexpected("Failed to create OCR provider manifest directory: " + ec.message());
    // The trailing newline is harmless on reading back, because normalisation trims Unicode
    // whitespace.
    if (auto written = write_whole_file(ocr_provider_path(app), std::string(provider) + "\n"); !written)
        return std::unexpected("Failed to write OCR provider manifest: " + written.error());
    return {};
}

} // namespace vornelda::sidecar
