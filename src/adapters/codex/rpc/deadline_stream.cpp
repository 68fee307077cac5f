/*
 * Bounds every socket wait of the app-server client by the deadline of its exchange. wait_step
 * cuts the time left into steps. DeadlineStream sets each step as the socket's send or receive
 * timeout before one blocking call, repeating until bytes move, the deadline passes or the
 * interrupt flag is set. rpc_io_error then maps timeout and EINTR errors onto the client's codes.
 */
#include "adapters/codex/rpc/deadline_stream.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

#include "interrupt_flag.hpp"

namespace mivak {

namespace {

// A step never drops to zero, because a zero SO_RCVTIMEO or SO_SNDTIMEO means waiting without
// limit. A remaining 0.2 ms becomes 1 ms, so a wait may overrun the deadline by under a
// millisecond.
constexpr std::chrono::nanoseconds kShortestStep = std::chrono::milliseconds(1);
// The ceiling keeps the interrupt flag and the deadline rechecked at least every 50 ms.
constexpr std::chrono::nanoseconds kLongestStep = std::chrono::milliseconds(50);

}  // namespace

std::optional<std::chrono::nanoseconds> wait_step(RpcDeadline deadline) {
    auto remaining = deadline - RpcClock::now();
    if (remaining <= std::chrono::nanoseconds::zero()) return std::nullopt;
    return std::clamp<std::chrono::nanoseconds>(remaining, kShortestStep, kLongestStep);
}

int step_milliseconds(std::chrono::nanoseconds step) {
    // Rounds up, so a 0.2 ms step polls for 1 ms rather than 0, which poll would treat as no wait
    // at all.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count());
}

bool is_timeout_error(const CodedError& error) {
    if (error.kind() != CodedError::Kind::Io) return false;
    int number = error.errno_value();
    return number == EAGAIN || number == EWOULDBLOCK || number == ETIMEDOUT;
}

CodedError rpc_io_error(CodedError error) {
    if (is_timeout_error(error)) return CodedError::code("codex_rpc_timeout");
    if (error.kind() == CodedError::Kind::Io && error.errno_value() == EINTR) return CodedError::interrupted();
    return error;
}

template <typename Call>
Result<std::size_t> DeadlineStream::with_deadline(int timeout_option, Call call) {
    for (;;) {
        // Checked on every step, so a set flag ends the wait within one step.
        if (interrupted_now()) return CodedError::io(EINTR);
        auto step = wait_step(deadline_);
        if (!step) return CodedError::io(ETIMEDOUT);
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(*step).count();
        timeval timeout{0, static_cast<suseconds_t>(micros)};
        if (::setsockopt(socket_.get(), SOL_SOCKET, timeout_option, &timeout, sizeof timeout) != 0)
            return CodedError::last_io();
        ssize_t count = call();
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ETIMEDOUT && errno != EINTR)
            return CodedError::last_io();
    }
}

Result<std::size_t> DeadlineStream::recv_with_deadline(char* buffer, std::size_t length) {
    return with_deadline(SO_RCVTIMEO, [&] { return ::recv(socket_.get(), buffer, length, 0); });
}

Result<std::size_t> DeadlineStream::send_with_deadline(const char* bytes, std::size_t length) {
    return with_deadline(SO_SNDTIMEO, [&] { return ::send(socket_.get(), bytes, length, MSG_NOSIGNAL); });
}

Status DeadlineStream::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        MIVAK_TRY(std::size_t sent, send_with_deadline(bytes.data(), bytes.size()));
        if (sent == 0) return CodedError::io(EPIPE);
        bytes.remove_prefix(sent);
    }
    return {};
}

Status DeadlineStream::flush() const {
    if (RpcClock::now() >= deadline_) return CodedError::io(ETIMEDOUT);
    return {};
}

void DeadlineStream::shutdown() { (void)::shutdown(socket_.get(), SHUT_RDWR); }

}  // namespace mivak
