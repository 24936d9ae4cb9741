/*
 * Hands out locks on one process-wide mutex, created on first use as a function-local static.
 */
#include "sidecar/provision/provisioning_lock.hpp"

namespace vornelda::sidecar {
namespace {

std::mutex& provisioning_mutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

std::unique_lock<std::mutex> hold_provisioning_lock() { return std::unique_lock(provisioning_mutex()); }

} // namespace vornelda::sidecar
