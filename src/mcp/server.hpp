// The MCP server: the handshake, request handling and the serve loop on one runtime.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "mcp/endpoint.hpp"
#include "os/unix/unique_fd.hpp"

namespace mivak::mcp {

// The body of the handshake answer: protocolVersion (the server's; the caller replaces it
// with the negotiated one), capabilities, serverInfo, instructions and, when the endpoint
// has a catalogue scope, "_meta".
Json server_info(const ServerContext& context);

// Serves the context's endpoint over `input` and `output`, one JSON-RPC message per line,
// until the input ends or the stop token is cancelled; then cancels the stop token and
// waits for every running request. Returns the failure text when the client ended or
// misbehaved before completing the handshake.
asio::awaitable<std::optional<std::string>> serve_connection(ServerContext& context, UniqueFd input,
                                                             UniqueFd output);

// The whole server: SIGTERM ends the service, SIGINT is caught and ignored from here on;
// serves standard input and output with serve_connection.
asio::awaitable<std::optional<std::string>> serve_mcp(ServerContext& context);

}  // namespace mivak::mcp
