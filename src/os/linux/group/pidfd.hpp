// Process handles that stay bound to one process even after its pid is reused.
#pragma once

#include <cstdint>

#include "error.hpp"
#include "os/unix/unique_fd.hpp"

namespace mivak {

// pidfd_open(pid, 0), repeated on EINTR; the descriptor is close-on-exec.
Result<UniqueFd> open_pidfd(std::int32_t pid);

// pidfd_send_signal without signal information; a process that is already gone (ESRCH) counts as
// signalled, EINTR repeats the call.
Status pidfd_signal(int pidfd, int signal);

// Whether the process has exited: a zero-timeout poll for readability (repeated on EINTR).
// POLLERR or POLLNVAL gives "Invalid process handle".
Result<bool> pidfd_exited(int pidfd);

// True for ENOENT and ESRCH: the process no longer exists.
bool is_no_such_process(const CodedError& error);

}  // namespace mivak
