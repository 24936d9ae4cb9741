#pragma once

#include <functional>
#include <string_view>

// The engine's diagnostic records. Records go to a sink only when one is installed and its level
// admits them; the application installs none, so in the product nothing is written anywhere.
// Tests install a capturing sink to see what the engine would have logged.
namespace vornelda::sidecar::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Every record of the engine carries this target.
inline constexpr std::string_view TARGET = "vornelda_desktop_beta_lib::sidecar";

// Receives (level, target, text). Called on the thread that logs; must be thread-safe.
using Sink = std::function<void(Level, std::string_view target, std::string_view text)>;

// Installs a sink that receives records at `max_level` and more severe. An empty sink, or
// Level::Off, switches logging off again.
void set_sink(Sink sink, Level max_level = Level::Trace);
void clear_sink();

// True when a record at `level` would reach the installed sink. Lets callers skip building texts.
bool enabled(Level level);

// Hands one record to the sink when `enabled(level)`; never throws.
void write(Level level, std::string_view text);

inline void error(std::string_view text) { write(Level::Error, text); }
inline void warn(std::string_view text) { write(Level::Warn, text); }
inline void info(std::string_view text) { write(Level::Info, text); }
inline void debug(std::string_view text) { write(Level::Debug, text); }

} // namespace vornelda::sidecar::log
