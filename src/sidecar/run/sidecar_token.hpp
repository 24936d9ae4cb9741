#pragma once

#include <string>
#include <string_view>

namespace vornelda::sidecar {

// The secret the running sidecar requires on every request but the health check, so that no other
// local program or web page can use it. Each spawn issues a fresh one and hands it over as
// VORNELDA_OCR_TOKEN; it travels only with requests sent after a health answer proved that the
// sidecar holds it.
std::string issue_sidecar_token();
std::string current_sidecar_token();

// The sidecar proves that it holds the token by answering each health check's fresh challenge
// with HMAC-SHA256(key = token, message = challenge), in lowercase hex. Anything else listening
// on the port cannot, so its answers are never taken for the engine's.
std::string fresh_health_challenge();
std::string token_proof(std::string_view token, std::string_view challenge);
// Compares in constant time.
bool proof_matches(std::string_view given, std::string_view expected);

} // namespace vornelda::sidecar
