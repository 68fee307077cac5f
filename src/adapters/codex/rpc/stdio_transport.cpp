/*
 * Runs the app-server as a child in an owned process group and exchanges newline-ended JSON texts
 * over its pipes. Sending writes to the non-blocking input, and receiving reads the output once
 * poll reports it ready. Both wait through wait_ready, which steps toward the deadline and watches
 * the interrupt flag. Received bytes collect in line_buffer_ until a newline ends a line. Closing
 * ends the input, grants a grace time, cleans up the group and reaps the child, with SIGKILL
 * through the pidfd as the fallback.
 */
#include "adapters/codex/rpc/stdio_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "interrupt_flag.hpp"
#include "os/linux/group/pidfd.hpp"
#include "text.hpp"

namespace mivak {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::chrono::milliseconds kExitPoll{10};
constexpr std::chrono::seconds kUnownedReapLimit{1};

// The anchor's pidfd without waiting: true once it has exited, nothing when the handle is
// unusable.
std::optional<bool> exited_now(int pidfd) {
    auto exited = pidfd_exited(pidfd);
    if (!exited) return std::nullopt;
    return *exited;
}

// Used when the group could not be owned. The kill is sent whatever its result, then try_wait is
// polled every 10 ms for up to a second, stopping early when it fails or yields true.
void kill_and_reap_unowned(ChildProcess& child) {
    (void)child.kill();
    auto limit = RpcClock::now() + kUnownedReapLimit;
    while (RpcClock::now() < limit) {
        auto status = child.try_wait();
        if (!status || *status) return;
        std::this_thread::sleep_for(kExitPoll);
    }
}

Status make_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return CodedError::last_io();
    return {};
}

}  // namespace

Status StdioTransport::wait_ready(int fd, short events, RpcDeadline deadline) {
    for (;;) {
        if (interrupted_now()) return CodedError::interrupted();
        auto step = wait_step(deadline);
        if (!step) return CodedError::code("codex_rpc_timeout");
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, step_milliseconds(*step));
        if (ready > 0) break;
        // An EINTR from poll loops back, so the interrupt flag is checked before waiting again.
        if (ready < 0 && errno != EINTR) return rpc_io_error(CodedError::last_io());
    }
    // Steps are rounded up to whole milliseconds, so readiness can arrive after the deadline; that
    // still counts as a timeout.
    if (RpcClock::now() >= deadline) return CodedError::code("codex_rpc_timeout");
    return {};
}

Status StdioTransport::send_text(std::string_view text, RpcDeadline deadline) {
    if (!stdin_) return CodedError::code("codex_rpc_closed");
    // Text and newline go into one buffer so a partial write resumes at the right byte, whichever
    // part it stopped in.
    std::string line(text);
    line += '\n';
    std::size_t written = 0;
    while (written < line.size()) {
        if (RpcClock::now() >= deadline) return CodedError::code("codex_rpc_timeout");
        ssize_t count = ::write(stdin_.get(), line.data() + written, line.size() - written);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
        } else if (count == 0) {
            return CodedError::code("codex_rpc_closed");
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            MIVAK_TRY_STATUS(wait_ready(stdin_.get(), POLLOUT, deadline));
        } else if (errno != EINTR) {
            return CodedError::last_io();
        }
    }
    return {};
}

Result<std::string> StdioTransport::receive_text(RpcDeadline deadline) {
    for (;;) {
        // The search starts at scanned_, so bytes already searched are not scanned again. With 10
        // bytes buffered and no newline, only the next 5 appended bytes are searched.
        auto newline = line_buffer_.find('\n', scanned_);
        if (newline != std::string::npos) {
            std::string line = line_buffer_.substr(0, newline);
            line_buffer_.erase(0, newline + 1);
            scanned_ = 0;
            // The overlong line is already removed, so a later call starts at the following line.
            if (line.size() > kStdioLineLimit) return CodedError::code("codex_rpc_frame_too_large");
            if (!is_valid_utf8(line)) return CodedError::code("codex_rpc_invalid_response");
            return line;
        }
        scanned_ = line_buffer_.size();
        // Checked before reading more, so a line without a newline cannot grow the buffer past 4
        // MiB plus one chunk.
        if (line_buffer_.size() > kStdioLineLimit) return CodedError::code("codex_rpc_frame_too_large");
        MIVAK_TRY_STATUS(wait_ready(stdout_.get(), POLLIN, deadline));
        char chunk[kReadChunk];
        ssize_t count;
        do count = ::read(stdout_.get(), chunk, sizeof chunk);
        while (count < 0 && errno == EINTR);
        if (count < 0) return CodedError::last_io();
        if (count == 0) return CodedError::code("codex_rpc_closed");
        line_buffer_.append(chunk, static_cast<std::size_t>(count));
    }
}

bool StdioTransport::close_confirmed(const RpcTimings& timings) {
    stdin_.reset();
    int pidfd = group_.anchor_pidfd();
    auto grace_end = RpcClock::now() + timings.stdio_grace;
    for (;;) {
        auto exited = exited_now(pidfd);
        if (!exited) return false;
        if (*exited || RpcClock::now() >= grace_end) break;
        std::this_thread::sleep_for(kExitPoll);
    }
    // The group is cleaned up even when the child exited in time. Any step that cannot be
    // confirmed returns false, so close falls back to SIGKILL.
    if (!cleanup_process_group(group_)) return false;
    auto exited = exited_now(pidfd);
    if (!exited || !*exited) return false;
    return child_.wait().ok();
}

void StdioTransport::close(const RpcTimings& timings) {
    if (child_.reaped()) return;
    if (!close_confirmed(timings)) (void)pidfd_signal(group_.anchor_pidfd(), SIGKILL);
    stdout_.reset();
}

Result<std::unique_ptr<StdioTransport>> spawn_stdio_transport(const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              const RpcTimings& timings) {
    MIVAK_TRY(ChildProcess child,
              spawn_in_new_group(program, args, {ChildStream::Pipe, ChildStream::Pipe, ChildStream::Null}));
    auto group = own_process_group(static_cast<std::uint32_t>(child.pid()));
    if (!group) {
        kill_and_reap_unowned(child);
        return CodedError::code("codex_stdio_cleanup_ownership_unavailable");
    }
    UniqueFd child_stdin = child.take_stdin();
    // The descriptor number is kept before the handle moves into the transport, which then owns
    // it.
    int stdin_fd = child_stdin.get();
    UniqueFd child_stdout = child.take_stdout();
    auto transport = std::make_unique<StdioTransport>(std::move(child), std::move(*group), std::move(child_stdin),
                                                      std::move(child_stdout));
    auto nonblocking = make_nonblocking(stdin_fd);
    if (!nonblocking) {
        transport->close(timings);
        return std::move(nonblocking).error();
    }
    return transport;
}

}  // namespace mivak
