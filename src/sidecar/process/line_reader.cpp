/*
 * Implements LineReader's buffering. next_line looks for a line feed in the buffer from start_
 * onward, and when none is there it calls fill, which first shifts the consumed bytes out and then
 * appends one read's worth. drain reuses fill but throws every chunk away. eof_ is set at the end
 * of the stream or on a read error, so any later fill returns false at once.
 */
#include "sidecar/process/line_reader.hpp"

#include "sidecar/base/text.hpp"

#include <cerrno>
#include <unistd.h>

namespace vornelda::sidecar {

LineReader::LineReader(UniqueFd fd) : fd_(std::move(fd)) {}

bool LineReader::fill() {
    if (eof_ || !fd_) return false;
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    char chunk[BUFFER_SIZE];
    for (;;) {
        ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        // A read interrupted by a signal is retried rather than reported as an error.
        if (errno == EINTR) continue;
        error_ = system_error_text(errno);
        eof_ = true;
        return false;
    }
}

std::optional<std::string> LineReader::next_line() {
    std::size_t searched = start_;
    for (;;) {
        std::size_t nl = buffer_.find('\n', searched);
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(start_, nl - start_);
            start_ = nl + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // fill erases the first start_ bytes, so the unsearched part begins at the old length
        // minus start_. For example, with a 100-byte buffer and start_ at 40, the next search
        // begins at 60 in the compacted buffer.
        searched = buffer_.size() - start_; // relative to the compacted buffer below
        if (!fill()) {
            if (error_) return std::nullopt;
            if (start_ < buffer_.size()) {
                std::string line = buffer_.substr(start_);
                start_ = buffer_.size();
                return line; // no line feed, so a carriage return here is part of the text

            }
            return std::nullopt;
        }
        // fill() compacted the buffer to begin at start_ == 0.
    }
}

void LineReader::drain() {
    buffer_.clear();
    start_ = 0;
    while (fill()) {
        buffer_.clear();
        start_ = 0;
    }
}

} // namespace vornelda::sidecar
