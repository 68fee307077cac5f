// Newline-delimited messages over a pair of file descriptors on the MCP runtime.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "os/unix/unique_fd.hpp"

namespace mivak::mcp {

// Longest line accepted; a longer one is reported as too long at once and then skipped up to
// its end.
inline constexpr std::size_t max_line_bytes = 16 * 1024 * 1024;

// Unsent output over which a stream reads nothing more from its peer until the peer has taken
// enough: the output then stays within this bound plus the answers to lines already read.
inline constexpr std::size_t max_unsent_bytes = 4 * 1024 * 1024;

struct LineRead {
    enum class Kind { Line, TooLong, End, Failed };
    Kind kind;
    std::string text;  // Line: the line without its "\n"; Failed: the system's message
};

// Reads lines from a descriptor it owns. Pipes and sockets are read through the runtime;
// a descriptor the runtime cannot wait on (a regular file, /dev/null) is read directly,
// which never blocks for long.
class LineReader {
public:
    LineReader(const asio::any_io_executor& executor, UniqueFd fd);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    asio::awaitable<LineRead> read_line();
    // Cancels a pending read and closes the descriptor.
    void close();

private:
    asio::awaitable<std::size_t> read_some(char* data, std::size_t size, std::string& error);

    asio::posix::stream_descriptor stream_;
    UniqueFd direct_;  // set when the runtime cannot wait on the descriptor
    int original_flags_ = -1;
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool at_end_ = false;
    bool discarding_ = false;  // inside a line already reported as too long
};

// Writes lines to a descriptor it owns, in order, without blocking the runtime when the
// descriptor is a pipe or socket. A failed write (the reader has gone) drops everything
// after it. The queue itself takes every line; whoever reads from the same peer waits for
// room() before reading more, so a peer that stops reading is pushed back by its own pipe.
class LineWriter : public std::enable_shared_from_this<LineWriter> {
public:
    LineWriter(const asio::any_io_executor& executor, UniqueFd fd);
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Queues one line; "\n" is appended.
    void send(std::string line);
    bool broken() const { return broken_; }
    // Whether more than max_unsent_bytes wait to be written.
    bool backed_up() const { return unsent_bytes_ > max_unsent_bytes && !broken_; }
    // Completes once the writer is no longer backed up.
    asio::awaitable<void> room();
    // Completes when everything queued has been written or the writer broke.
    asio::awaitable<void> drained();
    void close();

private:
    asio::awaitable<void> drain();
    void write_directly(const std::string& line);

    asio::posix::stream_descriptor stream_;
    UniqueFd direct_;
    int original_flags_ = -1;
    std::deque<std::string> queue_;
    std::size_t unsent_bytes_ = 0;
    bool writing_ = false;
    bool broken_ = false;
    asio::steady_timer idle_;
    asio::steady_timer roomy_;  // its waits end when the writer is no longer backed up
};

}  // namespace mivak::mcp
