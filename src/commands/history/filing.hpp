#pragma once

// Filing with the moment of filing given, so that names made in one millisecond can be
// produced on purpose.

#include "commands/history/history.hpp"

#include <chrono>

namespace vornelda::commands::history {

std::expected<HistoryFile, std::string> file_into_history(const ws::AppHandle& app, const std::string& source_path,
                                                          std::optional<std::string> history_dir,
                                                          const std::string& source_kind,
                                                          std::chrono::system_clock::time_point now);

} // namespace vornelda::commands::history
