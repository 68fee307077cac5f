/*
 * Thin wrappers over the pidfd system calls, made through syscall with EINTR retried, plus a
 * non-blocking exit check that polls the descriptor.
 */
#include "os/linux/group/pidfd.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace mivak {

Result<UniqueFd> open_pidfd(std::int32_t pid) {
    for (;;) {
        long fd = ::syscall(SYS_pidfd_open, pid, 0);
        if (fd >= 0) return UniqueFd(static_cast<int>(fd));
        if (errno != EINTR) return CodedError::last_io();
    }
}

Status pidfd_signal(int pidfd, int signal) {
    for (;;) {
        if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0) return {};
        // ESRCH means the process has already ended, which a caller sending SIGTERM or SIGKILL
        // counts as done.
        if (errno == ESRCH) return {};
        if (errno != EINTR) return CodedError::last_io();
    }
}

Result<bool> pidfd_exited(int pidfd) {
    pollfd entry{pidfd, POLLIN, 0};
    int ready;
    do ready = ::poll(&entry, 1, 0);
    while (ready < 0 && errno == EINTR);
    if (ready < 0) return CodedError::last_io();
    if (entry.revents & (POLLERR | POLLNVAL)) return CodedError::io_message("Invalid process handle");
    // A pidfd turns readable when its process exits, so any other revents bit means exited, and 0
    // means still running.
    return entry.revents != 0;
}

bool is_no_such_process(const CodedError& error) {
    return error.kind() == CodedError::Kind::Io &&
           (error.errno_value() == ENOENT || error.errno_value() == ESRCH);
}

}  // namespace mivak
