/*
 * Runs a program in its own process group and collects its standard output and error under a
 * deadline, each capped at a byte limit. attempt_captured spawns the child. drain_child takes
 * ownership of the group, makes both pipes nonblocking and polls them every few milliseconds along
 * with the group anchor's pidfd. Every exit path goes through finish_captured_child or through a
 * SIGKILL with a bounded reap, so the group is cleaned up and the child waited for before a result
 * or error is returned.
 */
#include "os/linux/capture/run_captured.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "interrupt_flag.hpp"
#include "os/linux/group/pidfd.hpp"

namespace mivak {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPassPause{5};
// Upper bound on how long reap_within polls after a kill before it gives up on the child.
constexpr std::chrono::seconds kReapLimit{2};
constexpr size_t kReadChunk = 64 * 1024;

Status make_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return CodedError::last_io();
    return {};
}

// One output stream being drained: open until a read returns end of file; bytes beyond `limit`
// are read and dropped.
struct Drain {
    int fd;
    size_t limit;
    bool open = true;
    bool truncated = false;
    std::string bytes;

    // Reads at most one chunk; EAGAIN and EINTR read nothing this pass.
    Status read_once(std::string& chunk) {
        if (!open) return {};
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n > 0) keep(static_cast<size_t>(n), chunk);
        else if (n == 0) open = false;
        else if (errno != EAGAIN && errno != EINTR) return CodedError::last_io();
        return {};
    }

    void keep(size_t count, const std::string& chunk) {
        // bytes never exceeds limit, so room cannot wrap. Example: with limit 10 and 8 bytes kept,
        // a 5-byte read keeps 2 and marks the stream truncated.
        size_t room = limit - bytes.size();
        if (count > room) truncated = true;
        bytes.append(chunk.data(), std::min(count, room));
    }
};

// A failure after the group is owned: the group's cleanup error wins over `failure`.
CodedError finish_with(OwnedProcessGroup& group, ChildProcess& child, CodedError failure) {
    auto finished = finish_captured_child(group, child);
    if (!finished) return std::move(finished).error();
    return failure;
}

}  // namespace

void reap_within(ChildProcess& child) {
    auto limit = Clock::now() + kReapLimit;
    while (Clock::now() < limit) {
        auto status = child.try_wait();
        // Stops on a wait error or once the child has an exit status; otherwise it keeps polling
        // until the two-second limit.
        if (!status || *status) return;
        std::this_thread::sleep_for(kPassPause);
    }
}

Result<ExitStatus> finish_captured_child(OwnedProcessGroup& group, ChildProcess& child) {
    auto cleaned = cleanup_process_group(group);
    // When cleanup fails, the anchor is killed and reaped briefly, and the cleanup error is
    // returned in place of the exit status.
    if (!cleaned) {
        (void)pidfd_signal(group.anchor_pidfd(), SIGKILL);
        reap_within(child);
        return std::move(cleaned).error();
    }
    return child.wait();
}

namespace {

// Drains the started child's output until it has exited and closed both pipes, or until the
// deadline or an interruption; the group is cleaned up and the child reaped on every path.
Result<CapturedOutput> drain_child(ChildProcess child, std::chrono::nanoseconds timeout, const CaptureLimits& limits) {
    // If the group cannot be owned, the child is killed directly because there is no group to
    // clean up.
    auto owned = own_process_group(static_cast<std::uint32_t>(child.pid()));
    if (!owned) {
        (void)child.kill();
        reap_within(child);
        return std::move(owned).error();
    }
    OwnedProcessGroup& group = *owned;

    Drain out{child.stdout_fd(), limits.stream_bytes}, err{child.stderr_fd(), limits.stream_bytes};
    for (int fd : {out.fd, err.fd}) {
        auto nonblocking = make_nonblocking(fd);
        if (!nonblocking) return finish_with(group, child, std::move(nonblocking).error());
    }

    auto deadline = Clock::now() + timeout;
    std::string chunk(kReadChunk, '\0');
    for (;;) {
        // Both pipes are read before the exit check, so output written just before the child exits
        // is still collected on this pass.
        for (Drain* drain : {&out, &err}) {
            auto read = drain->read_once(chunk);
            if (!read) return finish_with(group, child, std::move(read).error());
        }
        auto exited = pidfd_exited(group.anchor_pidfd());
        if (!exited) {
            (void)pidfd_signal(group.anchor_pidfd(), SIGKILL);
            reap_within(child);
            return std::move(exited).error();
        }
        // Both pipes must also reach end of file. Any process still holding a write end keeps the
        // loop running until the deadline.
        if (*exited && !out.open && !err.open) {
            MIVAK_TRY(ExitStatus status, finish_captured_child(group, child));
            return CapturedOutput{status, std::move(out.bytes), std::move(err.bytes), out.truncated, err.truncated};
        }
        if (interrupted_now() || Clock::now() >= deadline) {
            // Cleanup runs before the cause is chosen. Interruption is reported ahead of the
            // timeout when both hold.
            MIVAK_TRY_STATUS(finish_captured_child(group, child));
            if (interrupted_now()) return CodedError::interrupted();
            return CodedError::system("command_timed_out");
        }
        std::this_thread::sleep_for(kPassPause);
    }
}

}  // namespace

Result<CapturedOutput> run_captured(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::nanoseconds timeout) {
    // Uses the default limits and drops the created flag.
    return attempt_captured(program, args, timeout, CaptureLimits{}).result;
}

CaptureAttempt attempt_captured(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::nanoseconds timeout, const CaptureLimits& limits) {
    bool created = false;
    // created is passed back even when spawning fails, and is true once a child is handed to
    // drain_child.
    auto spawned = spawn_in_new_group(program, args, SpawnOptions{}, &created);
    if (!spawned) return CaptureAttempt{created, std::move(spawned).error()};
    return CaptureAttempt{true, drain_child(std::move(*spawned), timeout, limits)};
}

}  // namespace mivak
