/*
 * Connects over a non-blocking socket so that the wait can be bounded by poll, then puts the
 * socket back into blocking mode. connect either completes at once or reports EINPROGRESS. In that
 * case wait_until_connected polls for writability and reads SO_ERROR to learn how the connection
 * ended. check_owned_socket stands apart: it stats the path, following links, and checks the file
 * type and the owning user.
 */
#include "os/unix/unix_socket.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace mivak {

namespace {

// The poll timeout for `timeout`: whole milliseconds, at least 1, at most INT_MAX.
int poll_milliseconds(std::chrono::nanoseconds timeout) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    // Zero, negative and sub-millisecond timeouts become 1, so poll neither returns at once with 0
    // nor waits forever with -1. For example, 500 µs truncates to 0 ms and is raised to 1.
    if (ms < 1) return 1;
    if (ms > INT_MAX) return INT_MAX;
    return static_cast<int>(ms);
}

Status wait_until_connected(int fd, std::chrono::nanoseconds timeout) {
    pollfd entry{fd, POLLOUT, 0};
    int ready = ::poll(&entry, 1, poll_milliseconds(timeout));
    if (ready < 0) return CodedError::last_io();
    if (ready == 0) return CodedError::io(ETIMEDOUT);
    int pending = 0;
    socklen_t length = sizeof pending;
    // Writability only means the attempt is over; SO_ERROR holds whether it failed, and 0 means
    // connected.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return CodedError::last_io();
    if (pending != 0) return CodedError::io(pending);
    return {};
}

}  // namespace

Result<UniqueFd> connect_unix_socket(std::string_view path, std::chrono::nanoseconds timeout) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return CodedError::last_io();
    sockaddr_un address{};
    // The check keeps at least one zeroed byte after the path in the value-initialized address, so
    // sun_path is always terminated.
    if (path.size() >= sizeof address.sun_path) return CodedError::io_message("AF_UNIX path too long");
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // The address length counts the family field, the path bytes and one terminating zero byte.
    auto length = static_cast<socklen_t>(sizeof address.sun_family + path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        if (errno != EINPROGRESS) return CodedError::last_io();
        MIVAK_TRY_STATUS(wait_until_connected(fd.get(), timeout));
    }
    int blocking = 0;
    // FIONBIO with 0 clears the non-blocking mode that was set at socket creation.
    if (::ioctl(fd.get(), FIONBIO, &blocking) != 0) return CodedError::last_io();
    return fd;
}

Result<std::string> check_owned_socket(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return CodedError::last_io();
    if (!S_ISSOCK(status.st_mode) || status.st_uid != ::getuid())
        return CodedError::code("recipient_socket_unavailable");
    return path;
}

}  // namespace mivak
