#include "sidecar/base/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace vornelda::sidecar::log {
namespace {

// The level is read on every log call, the sink only when the level admits the record.
std::atomic<int> g_level{static_cast<int>(Level::Off)};
std::mutex g_mutex;
std::shared_ptr<const Sink> g_sink;

} // namespace

void set_sink(Sink sink, Level max_level) {
    std::lock_guard lock(g_mutex);
    if (!sink || max_level == Level::Off) {
        g_sink.reset();
        g_level.store(static_cast<int>(Level::Off));
        return;
    }
    g_sink = std::make_shared<const Sink>(std::move(sink));
    g_level.store(static_cast<int>(max_level));
}

void clear_sink() { set_sink(nullptr, Level::Off); }

bool enabled(Level level) {
    return level != Level::Off && static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view text) {
    if (!enabled(level)) return;
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(g_mutex);
        sink = g_sink;
    }
    if (!sink) return;
    try {
        (*sink)(level, TARGET, text);
    } catch (...) {
        // A failing sink must never disturb the engine.
    }
}

} // namespace vornelda::sidecar::log
