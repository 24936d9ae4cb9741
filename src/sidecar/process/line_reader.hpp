#pragma once

#include "sidecar/base/unique_fd.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace vornelda::sidecar {

// Reads a child's output pipe line by line through an 8 KiB buffer.
//
// Lines end at a line feed; the line feed and one carriage return right before it are removed.
// At the end of the stream the bytes after the last line feed form a last line when there are
// any. Lines are returned as raw bytes: whether a line is valid UTF-8 is the caller's question
// (see text.hpp). A caller that stops caring about the output must call `drain()` rather than
// dropping the reader: closing the read end early would kill the child with a broken pipe.
class LineReader {
public:
    static constexpr std::size_t BUFFER_SIZE = 8192;

    explicit LineReader(UniqueFd fd);

    // The next line, or nullopt at the end of the stream or after a read error (see `error()`).
    std::optional<std::string> next_line();

    // Reads and discards everything up to the end of the stream.
    void drain();

    // The system's error text of a failed read, if one happened.
    const std::optional<std::string>& error() const { return error_; }

    // Closes the read end (also done by the destructor).
    void close() { fd_.reset(); }

private:
    bool fill();

    UniqueFd fd_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool eof_ = false;
    std::optional<std::string> error_;
};

} // namespace vornelda::sidecar
