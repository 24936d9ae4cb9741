#pragma once

#include <mutex>

// The one lock that keeps provisioning runs over the data folder apart: start-up setup, a
// provider switch and a LaMa install each hold it while they install, download or verify, so two
// pip runs never write one environment and two downloads never share a part file. The sidecar's
// own start and restart are serialised elsewhere and never wait for this lock.
namespace vornelda::sidecar {

// Waits until no other provisioning run holds the lock, and holds it until the returned lock is
// released (or destroyed). Not re-entrant: a holder must not ask again.
std::unique_lock<std::mutex> hold_provisioning_lock();

} // namespace vornelda::sidecar
