// Wait steps and the deadline-bounded socket calls beneath the WebSocket.
#include "adapters/codex/rpc/deadline_stream.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "../opencode/fake_http_server.hpp"
#include "../os/os_test_support.hpp"
#include "interrupt_flag.hpp"

namespace mivak {
namespace {

using namespace std::chrono_literals;
using test::seconds_since;

// wait_step gives nothing once the deadline has passed. Otherwise it gives the time left, capped
// at 50 ms and raised to at least 1 ms.
TEST(DeadlineStreamTest, WaitStepsAreOneToFiftyMillisecondsUntilTheDeadline) {
    auto now = RpcClock::now();
    EXPECT_FALSE(wait_step(now - 1ms));
    EXPECT_EQ(wait_step(now + 10s), std::chrono::nanoseconds(50ms));
    EXPECT_EQ(wait_step(now + 1s), std::chrono::nanoseconds(50ms));
    // Measured from a fresh now so little of the 20 ms is spent before the call; the lower bound
    // allows 5 ms of delay.
    auto short_step = wait_step(RpcClock::now() + 20ms);
    ASSERT_TRUE(short_step);
    EXPECT_LE(*short_step, std::chrono::nanoseconds(20ms));
    EXPECT_GT(*short_step, std::chrono::nanoseconds(15ms));
    // Only 100 µs remain, but the step is raised to the 1 ms floor.
    EXPECT_EQ(wait_step(RpcClock::now() + 100us), std::chrono::nanoseconds(1ms));

    // step_milliseconds rounds up to whole milliseconds, so 1001 µs becomes 2.
    EXPECT_EQ(step_milliseconds(1ms), 1);
    EXPECT_EQ(step_milliseconds(1001us), 2);
    EXPECT_EQ(step_milliseconds(50ms), 50);
}

// EAGAIN and ETIMEDOUT both read as an RPC timeout, EINTR as interruption and EPIPE as a closed
// connection. ENOENT maps to file_not_found, and an existing code passes unchanged.
TEST(DeadlineStreamTest, ErrorsMapToTheClientsCodes) {
    struct Case {
        CodedError error;
        const char* code;
    };
    const Case cases[] = {
        {CodedError::io(EAGAIN), "codex_rpc_timeout"},
        {CodedError::io(ETIMEDOUT), "codex_rpc_timeout"},
        {CodedError::io(EINTR), "interrupted"},
        {CodedError::io(EPIPE), "connection_closed"},
        {CodedError::io(ENOENT), "file_not_found"},
        {CodedError::code("codex_websocket_failure"), "codex_websocket_failure"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_code(rpc_io_error(c.error)), c.code) << c.code;
}

TEST(DeadlineStreamTest, ReadsAndWritesEndAtTheDeadlineOrOnInterruption) {
    int pair[2];
    // The stream owns pair[0] and the test plays the peer on pair[1].
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd peer(pair[1]);
    DeadlineStream stream(UniqueFd(pair[0]), RpcClock::now() + 120ms);
    char buffer[16];

    auto start = RpcClock::now();
    // The peer sends nothing, so the read waits in steps until the 120 ms deadline and fails with
    // ETIMEDOUT.
    auto silent = stream.recv_with_deadline(buffer, sizeof buffer);
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().errno_value(), ETIMEDOUT);
    EXPECT_GE(seconds_since(start), 0.11);
    EXPECT_LT(seconds_since(start), 0.5);

    // The same stream takes a new deadline; a 5 s window lets this send and receive finish.
    stream.set_deadline(RpcClock::now() + 5s);
    ASSERT_TRUE(stream.send_all("hello").ok());
    ASSERT_EQ(::read(peer.get(), buffer, sizeof buffer), 5);
    ASSERT_EQ(::write(peer.get(), "x", 1), 1);
    auto read = stream.recv_with_deadline(buffer, sizeof buffer);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, 1u);

    // A writer whose peer never reads fills the socket and waits in steps like a reader.
    stream.set_deadline(RpcClock::now() + 120ms);
    std::string block(1 << 20, 'b');
    start = RpcClock::now();
    // One MiB is more than the unread socket buffers take, so send_all cannot finish and ends at
    // the deadline.
    auto full = stream.send_all(block);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().errno_value(), ETIMEDOUT);
    EXPECT_LT(seconds_since(start), 0.5);

    testing::InterruptReset reset;
    stream.set_deadline(RpcClock::now() + 10s);
    // The interrupt flag is raised while the read waits, and the read must end with EINTR long
    // before its 10 s deadline.
    test::OnceWaiting interrupt([] { interrupt_flag().store(true); });
    start = RpcClock::now();
    auto interrupted = stream.recv_with_deadline(buffer, sizeof buffer);
    ASSERT_FALSE(interrupted.ok());
    EXPECT_EQ(interrupted.error().errno_value(), EINTR);
    EXPECT_LT(seconds_since(start), 0.5);
}

}  // namespace
}  // namespace mivak
