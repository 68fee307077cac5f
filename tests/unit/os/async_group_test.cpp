/*
 * Tests the asio forms of the process-group waits: cleanup of a group must not block the
 * io_context while it waits to escalate, a bad pidfd must yield an error, and termination_signals
 * must deliver SIGINT and SIGTERM to separate waiters.
 */
#include "os/linux/group/async_group.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "os/linux/group/child_process.hpp"
#include "os/unix/termination_signals.hpp"
#include "os_test_support.hpp"

namespace mivak {
namespace {

using namespace std::chrono_literals;
using test::process_running;
using test::read_line;

TEST(AsyncGroupTest, CleanupLetsOtherTasksRunWhileItWaitsForSigkill) {
    // The shell ignores TERM, and its background sleep inherits that. The shell prints the sleep's
    // pid and exits 0, leaving the sleep in the group, so cleanup cannot end with TERM alone.
    auto child = spawn_in_new_group("sh", {"-c", "trap '' TERM; sleep 60 & echo $!; exit 0"},
                                    {ChildStream::Null, ChildStream::Pipe, ChildStream::Inherit});
    ASSERT_TRUE(child.ok());
    auto group = own_process_group(static_cast<std::uint32_t>(child->pid()));
    ASSERT_TRUE(group.ok());
    pid_t grandchild = std::stoi(read_line(child->stdout_fd()));

    asio::io_context context;
    int ticks = 0;
    bool finished = false;
    std::optional<Status> exit_seen, cleaned;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            // The group coroutine first waits for the anchor (the shell) to exit, then cleans up
            // the rest of the group.
            exit_seen = co_await wait_for_exit_async(group->anchor_pidfd());
            cleaned = co_await cleanup_process_group_async(*group);
            finished = true;
        },
        asio::detached);
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!finished) {
                timer.expires_after(10ms);
                co_await timer.async_wait(asio::use_awaitable);
                ++ticks;
            }
        },
        asio::detached);
    auto start = std::chrono::steady_clock::now();
    context.run();

    ASSERT_TRUE(exit_seen && exit_seen->ok());
    ASSERT_TRUE(cleaned && cleaned->ok()) << debug_form(cleaned->error());
    // At least 1.9 s must pass, so cleanup waits about two seconds after TERM before killing the
    // sleep.
    EXPECT_GE(test::seconds_since(start), 1.9);
    EXPECT_GT(ticks, 10);  // the timer task kept running while the cleanup waited
    // process_running counts a zombie as gone, since the orphaned sleep may never be reaped.
    EXPECT_FALSE(process_running(grandchild));
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code(), 0);
}

TEST(AsyncGroupTest, InvalidPidfdIsReported) {
    asio::io_context context;
    std::optional<Status> result;
    // Duplicating and closing gives a descriptor number that is known to be closed, to pass in
    // place of a pidfd.
    int closed = ::dup(0);
    ::close(closed);
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { result = co_await wait_for_exit_async(closed); }, asio::detached);
    context.run();
    ASSERT_TRUE(result && !result->ok());
    EXPECT_EQ(result->error().io_message(), "Invalid process handle");
}

TEST(TerminationSignalsTest, EachSignalWakesItsOwnListener) {
    asio::io_context context;
    auto streams = termination_signals(context.get_executor());
    ASSERT_TRUE(streams.ok());
    int received_int = 0, received_term = 0;
    (*streams)->interrupts.async_wait([&](asio::error_code error, int signal) {
        if (!error) received_int = signal;
    });
    (*streams)->terminations.async_wait([&](asio::error_code error, int signal) {
        if (!error) received_term = signal;
    });
    ::raise(SIGTERM);
    ::raise(SIGINT);
    context.run_for(2s);
    EXPECT_EQ(received_int, SIGINT);
    EXPECT_EQ(received_term, SIGTERM);
}

}  // namespace
}  // namespace mivak
