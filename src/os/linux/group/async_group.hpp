// The asynchronous side of owned process groups, for code that runs on a one-thread asio io_context.
// Kept apart so that only async code pulls in asio.
#pragma once

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "os/linux/group/owned_process_group.hpp"

namespace mivak {

// cleanup_process_group with the same steps and constants; each sweep runs synchronously, the 20 ms
// pauses are timers of the calling coroutine's executor, so other tasks run between sweeps.
asio::awaitable<Status> cleanup_process_group_async(OwnedProcessGroup& group);

// Completes once the process behind `pidfd` has exited: a zero-timeout poll, then a 5 ms timer, again.
// "Invalid process handle" on POLLERR or POLLNVAL.
asio::awaitable<Status> wait_for_exit_async(int pidfd);

}  // namespace mivak
