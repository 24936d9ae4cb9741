#pragma once

#include "sidecar/state/state.hpp"

#include <window_shell/app_handle.hpp>

#include <expected>
#include <string>

namespace vornelda::sidecar {

// Brings the sidecar back: kills the recorded one (reaped in the background), clears the ready
// flags with "Restarting local OCR engine", spawns a new one and waits for its health. Succeeds
// when the wait got an answer and the OCR engine is ready; otherwise the error is the status
// message the wait left ("Local OCR sidecar did not start", or the sidecar's own message).
//
// Restarts are serialised. A caller that had to wait while another restart ran with the provider
// that is stored now takes that restart's outcome: its success instead of killing the sidecar
// that was just started, or its failure at once instead of a wait of its own.
std::expected<void, std::string> restart_sidecar(ws::AppHandle& app);

// Counts a restart as under way (the status's `busy`, so the page offers no Retry) for as long as
// it lives. The last one to end sends a "local-ocr-status" event, whatever the outcome: the
// restart's own status went out while it still counted as under way, and without this one the page
// would learn that nothing runs any more only from its next poll.
class RestartUnderWay {
public:
    explicit RestartUnderWay(ws::AppHandle& app) : app_(app) { RESTARTS_RUNNING.fetch_add(1); }
    ~RestartUnderWay();
    RestartUnderWay(const RestartUnderWay&) = delete;
    RestartUnderWay& operator=(const RestartUnderWay&) = delete;

private:
    ws::AppHandle& app_;
};

} // namespace vornelda::sidecar
