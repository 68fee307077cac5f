// The opening handshake of a WebSocket client for "ws://localhost/" (RFC 6455, section 4).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.hpp"

namespace mivak {

// The longest answer head (status line and headers) accepted from a server.
inline constexpr std::size_t kHandshakeHeadLimit = 16 * 1024;

// `count` bytes from the kernel's random source; "codex_websocket_failure" when it has none.
Result<std::string> websocket_random_bytes(std::size_t count);

// A new Sec-WebSocket-Key: 16 random bytes in Base64; "codex_websocket_failure" when libnettle
// cannot be loaded.
Result<std::string> new_websocket_key();

// Base64 of the SHA-1 of the key and the protocol's fixed GUID; "codex_websocket_failure" when
// libnettle cannot be loaded.
Result<std::string> websocket_accept_key(std::string_view key);

// The GET request of the handshake, with its blank line.
std::string websocket_handshake_request(std::string_view key);

// Checks an answer head (without its blank line): HTTP/1.1 status 101, "Upgrade: websocket",
// "Connection: Upgrade", the expected Sec-WebSocket-Accept, and no subprotocol or extension;
// anything else is "codex_websocket_failure".
Status check_handshake_answer(std::string_view head, std::string_view expected_accept);

}  // namespace mivak
