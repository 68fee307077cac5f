/*
 * Coroutine forms of the group cleanup and the exit wait. Each one loops over a synchronous check.
 * While the check is not done, it suspends on a steady timer of the caller's executor, so other
 * tasks run between checks.
 */
#include "os/linux/group/async_group.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "os/linux/group/pidfd.hpp"

namespace mivak {

namespace {

constexpr std::chrono::milliseconds kExitWatchInterval{5};

asio::awaitable<void> pause_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<Status> cleanup_process_group_async(OwnedProcessGroup& group) {
    auto started = std::chrono::steady_clock::now();
    for (;;) {
        auto done = cleanup_round(group, started);
        if (!done) co_return std::move(done).error();
        if (*done) co_return Status();
        // started is taken once before the loop, so the switch to SIGKILL and the four-second
        // limit count from the first sweep, not from each pause.
        co_await pause_for(kCleanupPause);
    }
}

asio::awaitable<Status> wait_for_exit_async(int pidfd) {
    for (;;) {
        auto exited = pidfd_exited(pidfd);
        if (!exited) co_return std::move(exited).error();
        if (*exited) co_return Status();
        co_await pause_for(kExitWatchInterval);
    }
}

}  // namespace mivak
