/*
 * Moves newline-delimited text over owned descriptors. A reader or writer first tries to register
 * its descriptor with the asio runtime and falls back to plain read/write calls when that fails.
 * The reader keeps bytes in a buffer and scans only new data for a newline. The writer batches
 * queued lines and runs one drain coroutine while output is pending. Waiters are woken through
 * timers set to never expire, which only cancel() completes.
 */
#include "mcp/line_channel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace mivak::mcp {

namespace {

constexpr auto waiting = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t read_chunk = 64 * 1024;
constexpr std::size_t batch_bytes = 64 * 1024;

// Hands the descriptor to the runtime when it can wait on it; otherwise keeps it for
// direct use. Returns the descriptor's original status flags, restored when closing.
int attach(asio::posix::stream_descriptor& stream, UniqueFd& fd, UniqueFd& direct) {
    // Flags are read before the runtime takes the descriptor, since asio may switch it to
    // non-blocking; detach restores them, and -1 from a failed fcntl means nothing is restored.
    int flags = ::fcntl(fd.get(), F_GETFL);
    std::error_code ec;
    stream.assign(fd.get(), ec);
    if (ec) {
        // assign fails for descriptors epoll refuses, such as regular files, so ownership moves to
        // direct.
        direct = std::move(fd);
        return flags;
    }
    // The stream now closes the descriptor, so the UniqueFd gives up its hold.
    fd.release();
    return flags;
}

void detach(asio::posix::stream_descriptor& stream, UniqueFd& direct, int original_flags) {
    if (stream.is_open()) {
        std::error_code ec;
        // Pending operations are cancelled first, so waiting coroutines complete with an error
        // before the descriptor closes.
        stream.cancel(ec);
        if (original_flags >= 0) ::fcntl(stream.native_handle(), F_SETFL, original_flags);
        stream.close(ec);
    }
    direct.reset();
}

}  // namespace

LineReader::LineReader(const asio::any_io_executor& executor, UniqueFd fd) : stream_(executor) {
    original_flags_ = attach(stream_, fd, direct_);
}

LineReader::~LineReader() { close(); }

void LineReader::close() {
    detach(stream_, direct_, original_flags_);
    // With at_end_ set, read_line hands back any buffered remainder and then End instead of
    // reading again.
    at_end_ = true;
}

asio::awaitable<std::size_t> LineReader::read_some(char* data, std::size_t size, std::string& error) {
    if (direct_) {
        // Let the runtime's other work (signals, timers, calls) run between direct reads.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        for (;;) {
            ssize_t n = ::read(direct_.get(), data, size);
            // A zero count is end of file, and read_line treats it as the end.
            if (n >= 0) co_return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            co_return 0;
        }
    }
    if (!stream_.is_open()) co_return 0;
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(data, size), waiting);
    // EOF is not an error: it yields zero bytes with no message, which read_line turns into the
    // end.
    if (ec && ec != asio::error::eof) error = ec.message();
    co_return n;
}

asio::awaitable<LineRead> LineReader::read_line() {
    for (;;) {
        // Searching from scanned_ skips bytes already known to hold no newline.
        auto newline = buffer_.find('\n', scanned_);
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            scanned_ = 0;
            if (discarding_) {
                // The end of a line that was already reported as too long.
                discarding_ = false;
                continue;
            }
            // Accepts CRLF endings by dropping one trailing carriage return.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            co_return LineRead{LineRead::Kind::Line, std::move(line)};
        }
        if (discarding_) {
            // While discarding, bytes without a newline are dropped as they arrive, so memory
            // stays within about one read chunk.
            buffer_.clear();
        } else if (buffer_.size() > max_line_bytes) {
            buffer_.clear();
            discarding_ = true;
            scanned_ = 0;
            co_return LineRead{LineRead::Kind::TooLong, {}};
        }
        scanned_ = buffer_.size();
        if (at_end_) {
            if (buffer_.empty()) co_return LineRead{LineRead::Kind::End, {}};
            // A last line without its newline still counts.
            std::string line = std::move(buffer_);
            buffer_.clear();
            scanned_ = 0;
            co_return LineRead{LineRead::Kind::Line, std::move(line)};
        }
        std::string error;
        std::size_t old_size = buffer_.size();
        // Grows by a full chunk, reads into the tail, then shrinks to what actually arrived.
        buffer_.resize(old_size + read_chunk);
        std::size_t n = co_await read_some(buffer_.data() + old_size, read_chunk, error);
        buffer_.resize(old_size + n);
        if (!error.empty()) {
            // A failure ends the stream: later calls return any buffered remainder, then End.
            at_end_ = true;
            co_return LineRead{LineRead::Kind::Failed, std::move(error)};
        }
        if (n == 0) at_end_ = true;
    }
}

LineWriter::LineWriter(const asio::any_io_executor& executor, UniqueFd fd)
    : stream_(executor), idle_(executor), roomy_(executor) {
    original_flags_ = attach(stream_, fd, direct_);
}

LineWriter::~LineWriter() { close(); }

void LineWriter::close() {
    detach(stream_, direct_, original_flags_);
    queue_.clear();
    // Closing marks the writer broken and wakes every room() and drained() waiter, so none waits
    // forever.
    unsent_bytes_ = 0;
    broken_ = true;
    idle_.cancel();
    roomy_.cancel();
}

void LineWriter::write_directly(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        // A blocking loop for descriptors the runtime cannot wait on; a zero or failed write
        // breaks the writer.
        ssize_t n = ::write(direct_.get(), line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            broken_ = true;
            return;
        }
    }
}

void LineWriter::send(std::string line) {
    // After a failure every later line is dropped without notice.
    if (broken_) return;
    line.push_back('\n');
    if (direct_) {
        write_directly(line);
        return;
    }
    if (!stream_.is_open()) {
        broken_ = true;
        return;
    }
    unsent_bytes_ += line.size();
    // Lines join the last queued batch unless it is the one being written, so that a queue of
    // many short lines costs no more memory than their text.
    if (queue_.size() > 1 && queue_.back().size() + line.size() <= batch_bytes)
        queue_.back() += line;
    else
        queue_.push_back(std::move(line));
    if (!writing_) {
        writing_ = true;
        // Only one drain runs at a time. shared_from_this keeps the writer alive until drain ends,
        // so the writer must be owned by a shared_ptr.
        asio::co_spawn(stream_.get_executor(), [self = shared_from_this()] { return self->drain(); },
                       asio::detached);
    }
}

asio::awaitable<void> LineWriter::drain() {
    while (!queue_.empty() && !broken_) {
        // The front batch stays queued until fully written, which is why send never appends to it.
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(queue_.front()), waiting);
        if (ec) {
            broken_ = true;
            queue_.clear();
            unsent_bytes_ = 0;
            break;
        }
        if (queue_.empty()) break;  // closed meanwhile
        // The state is taken before subtracting, so roomy_ is woken only when unsent bytes cross
        // back under max_unsent_bytes.
        bool was_backed_up = backed_up();
        unsent_bytes_ -= queue_.front().size();
        queue_.pop_front();
        if (was_backed_up && !backed_up()) roomy_.cancel();
    }
    writing_ = false;
    // Waiters are woken however draining ended; a break also ends backed_up().
    idle_.cancel();
    roomy_.cancel();
}

asio::awaitable<void> LineWriter::drained() {
    // Keeps the writer alive while suspended.
    auto self = shared_from_this();
    while (writing_ && !broken_) {
        // The loop rechecks the state after each wake, since a wait ends only when drain or close
        // cancels the timer.
        idle_.expires_at(asio::steady_timer::time_point::max());
        co_await idle_.async_wait(waiting);
    }
}

asio::awaitable<void> LineWriter::room() {
    auto self = shared_from_this();
    while (backed_up()) {
        roomy_.expires_at(asio::steady_timer::time_point::max());
        co_await roomy_.async_wait(waiting);
    }
}

}  // namespace mivak::mcp
