// Waits of the app-server client: every one is bounded by the deadline of its exchange, cut into
// steps of at most 50 ms, and ended by the interrupt flag.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "os/unix/unique_fd.hpp"

namespace mivak {

using RpcClock = std::chrono::steady_clock;
using RpcDeadline = RpcClock::time_point;

// The next wait before `deadline`: the time left clamped to 1..50 ms; nothing once it has passed.
std::optional<std::chrono::nanoseconds> wait_step(RpcDeadline deadline);

// A step as a poll timeout: whole milliseconds, a part of one counted as a whole one.
int step_milliseconds(std::chrono::nanoseconds step);

// True for an operating-system error that is would-block or timed-out.
bool is_timeout_error(const CodedError& error);

// would-block or timed-out: "codex_rpc_timeout"; EINTR: Interrupted; anything else unchanged.
CodedError rpc_io_error(CodedError error);

// A connected Unix stream socket (blocking) with the deadline of the current exchange. Each call
// waits in steps: the socket's send or receive timeout is set to the step just before the call.
class DeadlineStream {
public:
    DeadlineStream(UniqueFd socket, RpcDeadline deadline) : socket_(std::move(socket)), deadline_(deadline) {}

    void set_deadline(RpcDeadline deadline) { deadline_ = deadline; }
    RpcDeadline deadline() const { return deadline_; }
    int fd() const { return socket_.get(); }

    // The count of bytes read (0 at the end of the stream), or EINTR once the interrupt flag
    // is set, ETIMEDOUT once the deadline passed, or the call's own error.
    Result<std::size_t> recv_with_deadline(char* buffer, std::size_t length);
    // The count of bytes written, with the same errors.
    Result<std::size_t> send_with_deadline(const char* bytes, std::size_t length);
    // Writes every byte.
    Status send_all(std::string_view bytes);
    // Succeeds while time remains (writes are not buffered); ETIMEDOUT after the deadline.
    Status flush() const;
    // Shuts the socket down in both directions; errors are ignored.
    void shutdown();

private:
    template <typename Call>
    Result<std::size_t> with_deadline(int timeout_option, Call call);

    UniqueFd socket_;
    RpcDeadline deadline_;
};

}  // namespace mivak
