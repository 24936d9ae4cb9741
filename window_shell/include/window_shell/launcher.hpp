#pragma once

#include <spawn.h>

#include <expected>
#include <string>

namespace ws {

// Runs `launcher` with `argument` as its only argument and waits for it: no shell, standard
// streams on the null device, no inherited descriptors, and the broken-pipe signal (which the
// application ignores) back at its default. Yields the child's wait status, or the system's
// error text when it cannot be started.
std::expected<int, std::string> run_launcher(const std::string& launcher, const std::string& argument);

// Initialises spawn attributes for a child of the application: no signal blocked, and the
// broken-pipe signal (which the application ignores) back at its default.
void init_child_spawn_attributes(posix_spawnattr_t& attributes);

// "exit status N" or "signal N", for a wait status.
std::string describe_wait_status(int status);

} // namespace ws
