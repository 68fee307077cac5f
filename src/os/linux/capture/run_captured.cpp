#include "os/linux/capture/run_captured.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "interrupt_flag.hpp"
#include "os/linux/group/pidfd.hpp"

namespace mivak {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPassPause{5};
constexpr std::chrono::seconds kReapLimit{2};
constexpr size_t kReadChunk = 64 * 1024;

Status make_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return CodedError::last_io();
    return {};
}

// One output stream being drained: open until a read returns end of file.
struct Drain {
    int fd;
    bool open = true;
    std::string bytes;

    // Reads at most one chunk; EAGAIN and EINTR read nothing this pass.
    Status read_once(std::string& chunk) {
        if (!open) return {};
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n > 0) bytes.append(chunk.data(), static_cast<size_t>(n));
        else if (n == 0) open = false;
        else if (errno != EAGAIN && errno != EINTR) return CodedError::last_io();
        return {};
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
        if (!status || *status) return;
        std::this_thread::sleep_for(kPassPause);
    }
}

Result<ExitStatus> finish_captured_child(OwnedProcessGroup& group, ChildProcess& child) {
    auto cleaned = cleanup_process_group(group);
    if (!cleaned) {
        (void)pidfd_signal(group.anchor_pidfd(), SIGKILL);
        reap_within(child);
        return std::move(cleaned).error();
    }
    return child.wait();
}

Result<CapturedOutput> run_captured(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::nanoseconds timeout) {
    MIVAK_TRY(ChildProcess child, spawn_in_new_group(program, args));
    auto owned = own_process_group(static_cast<std::uint32_t>(child.pid()));
    if (!owned) {
        (void)child.kill();
        reap_within(child);
        return std::move(owned).error();
    }
    OwnedProcessGroup& group = *owned;

    Drain out{child.stdout_fd()}, err{child.stderr_fd()};
    for (int fd : {out.fd, err.fd}) {
        auto nonblocking = make_nonblocking(fd);
        if (!nonblocking) return finish_with(group, child, std::move(nonblocking).error());
    }

    auto deadline = Clock::now() + timeout;
    std::string chunk(kReadChunk, '\0');
    for (;;) {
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
        if (*exited && !out.open && !err.open) {
            MIVAK_TRY(ExitStatus status, finish_captured_child(group, child));
            return CapturedOutput{status, std::move(out.bytes), std::move(err.bytes)};
        }
        if (interrupted_now() || Clock::now() >= deadline) {
            MIVAK_TRY_STATUS(finish_captured_child(group, child));
            if (interrupted_now()) return CodedError::interrupted();
            return CodedError::system("command_timed_out");
        }
        std::this_thread::sleep_for(kPassPause);
    }
}

}  // namespace mivak
