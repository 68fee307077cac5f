/*
 * Tests connect_unix_socket and check_owned_socket against listeners that bound_socket makes in a
 * temporary directory. Connecting gives a blocking, close-on-exec descriptor, turns connect errors
 * into codes such as file_not_found and connection_refused, and fails at once with EAGAIN when the
 * listen queue is full. check_owned_socket accepts a socket of the running user, also through a
 * symlink, and refuses other kinds of files and sockets owned by another user.
 */
#include "os/unix/unix_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "os_test_support.hpp"
#include "temp_dir.hpp"

namespace mivak {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// A bound AF_UNIX stream socket, listening when `backlog` is given.
UniqueFd bound_socket(const std::string& path, std::optional<int> backlog) {
    // SOCK_CLOEXEC sets close-on-exec when the socket is created.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is copied without a terminator; the zeroed address supplies it, so the path must be
    // shorter than the 108-byte sun_path.
    std::memcpy(address.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    if (backlog) {
        EXPECT_EQ(::listen(fd.get(), *backlog), 0);
    }
    return fd;
}

TEST(UnixSocketTest, ConnectsInBlockingModeUpToTheLongestPath) {
    TempDir dir;
    // The name is sized so the whole path is 107 bytes, the longest that leaves room for the
    // terminating zero; one byte more is refused below.
    std::string path = dir.file(std::string(107 - dir.path().size() - 1, 's'));
    ASSERT_EQ(path.size(), 107u);
    auto listener = bound_socket(path, 4);

    auto socket = connect_unix_socket(path, 1s);
    ASSERT_TRUE(socket.ok()) << debug_form(socket.error());
    EXPECT_EQ(::fcntl(socket->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(socket->get(), F_GETFD) & FD_CLOEXEC, 0);
    UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted.valid());
    ASSERT_EQ(::write(socket->get(), "ping", 4), 4);
    char buffer[4];
    ASSERT_EQ(::read(accepted.get(), buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");

    // A 108-byte path is refused before any connect, as an os_error with its own message.
    auto too_long = connect_unix_socket(path + "x", 1s);
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().io_message(), "AF_UNIX path too long");
    EXPECT_EQ(error_code(too_long.error()), "os_error");
}

TEST(UnixSocketTest, FailuresCarryTheConnectError) {
    TempDir dir;
    auto not_listening = bound_socket(dir.file("closed.sock"), std::nullopt);
    struct Case { std::string path; const char* code; };
    const Case cases[] = {
        {dir.file("missing.sock"), "file_not_found"},
        {dir.file("closed.sock"), "connection_refused"},
    };
    for (const auto& c : cases) {
        // A zero timeout still reports the connect error itself rather than a timeout.
        auto socket = connect_unix_socket(c.path, 0ns);
        ASSERT_FALSE(socket.ok()) << c.path;
        EXPECT_EQ(error_code(socket.error()), c.code) << c.path;
    }
}

TEST(UnixSocketTest, FullListenQueueFailsAtOnceInsteadOfWaiting) {
    TempDir dir;
    std::string path = dir.file("busy.sock");
    // Backlog 0, and nothing ever accepts, so the queue fills after very few connections.
    auto listener = bound_socket(path, 0);
    std::vector<UniqueFd> queued;
    auto start = std::chrono::steady_clock::now();
    Result<UniqueFd> last = CodedError::code("never_tried");
    // At most 16 tries; the loop stops at the first refused connect.
    for (int i = 0; i < 16; ++i) {
        last = connect_unix_socket(path, 10s);
        if (!last.ok()) break;
        queued.push_back(std::move(*last));
    }
    ASSERT_FALSE(last.ok());
    // The EAGAIN refusal is reported as timed_out, yet comes well within a second despite the 10 s
    // timeout.
    EXPECT_EQ(last.error().errno_value(), EAGAIN);
    EXPECT_EQ(error_code(last.error()), "timed_out");
    EXPECT_LT(test::seconds_since(start), 1.0);
}

TEST(UnixSocketTest, OnlySocketsOfTheRunningUserAreAccepted) {
    TempDir dir;
    std::string socket_path = dir.file("owned.sock");
    auto listener = bound_socket(socket_path, 1);
    ASSERT_EQ(::symlink(socket_path.c_str(), dir.file("link.sock").c_str()), 0);
    std::ofstream(dir.file("plain")) << "not a socket";

    struct Case { std::string path; const char* code; };
    // A null code means the path must be accepted and returned unchanged, even when it is the
    // symlink.
    const Case cases[] = {
        {socket_path, nullptr},
        {dir.file("link.sock"), nullptr},
        {dir.file("plain"), "recipient_socket_unavailable"},
        {dir.path(), "recipient_socket_unavailable"},
        {dir.file("missing.sock"), "file_not_found"},
    };
    for (const auto& c : cases) {
        auto checked = check_owned_socket(c.path);
        if (!c.code) {
            ASSERT_TRUE(checked.ok()) << c.path;
            EXPECT_EQ(*checked, c.path);
        } else {
            ASSERT_FALSE(checked.ok()) << c.path;
            EXPECT_EQ(error_code(checked.error()), c.code) << c.path;
        }
    }

    // Giving the socket to user 65534 needs root, so the last check is skipped for others.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the socket to another user";
    ASSERT_EQ(::chown(socket_path.c_str(), 65534, 65534), 0);
    auto foreign = check_owned_socket(socket_path);
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(error_code(foreign.error()), "recipient_socket_unavailable");
}

}  // namespace
}  // namespace mivak
