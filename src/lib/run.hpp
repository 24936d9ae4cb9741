#pragma once

namespace vornelda {

// Starts the application: plugins, command dispatcher, setup hook, the application context
// (built on its own thread), then the window and its event loop until the application ends.
// A start-up failure ends the process with status 101.
void run();

} // namespace vornelda
