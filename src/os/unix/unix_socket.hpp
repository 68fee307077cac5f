// Connecting to Unix-domain stream sockets and checking who owns a socket path.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "error.hpp"
#include "os/unix/unique_fd.hpp"

namespace mivak {

// Connects to the AF_UNIX stream socket at `path` (bytes, used as given), waiting at most `timeout`
// (at least 1 ms) for a pending connection. Returns the socket in blocking mode, close-on-exec, with
// the system's read and write timeouts. Errors: "AF_UNIX path too long" for 108 bytes or more,
// ETIMEDOUT, or the connect call's own error (ENOENT, ECONNREFUSED, EAGAIN for a full queue ...).
Result<UniqueFd> connect_unix_socket(std::string_view path, std::chrono::nanoseconds timeout);

// The path when it is (after following links) a socket owned by the real user; "recipient_socket_unavailable"
// otherwise, or the Io error of reading its status.
Result<std::string> check_owned_socket(const std::string& path);

}  // namespace mivak
