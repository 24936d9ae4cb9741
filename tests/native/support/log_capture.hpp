#pragma once

#include "sidecar/base/log.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vornelda::testing {

// Installs a sink that records every engine log record while the object lives (header-only, for
// test programs that link the engine library).
class LogCapture {
public:
    struct Record {
        sidecar::log::Level level;
        std::string target;
        std::string text;
    };

    LogCapture() {
        sidecar::log::set_sink(
            [this](sidecar::log::Level level, std::string_view target, std::string_view text) {
                std::lock_guard lock(mutex_);
                records_.push_back({level, std::string(target), std::string(text)});
            },
            sidecar::log::Level::Trace);
    }
    ~LogCapture() { sidecar::log::clear_sink(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : records_) out.push_back(r.text);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

} // namespace vornelda::testing
