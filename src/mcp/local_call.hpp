// A tool call run as a child of the program itself with the endpoint's database and peer.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "mcp/endpoint.hpp"

namespace mivak::mcp {

// Runs `executable --db DB --as PEER ARGS...` on a task of its own (tracked by the server),
// in an owned process group, for at most 120 seconds; interrupts it with SIGINT when the
// request or the server stops, and turns its output into the tool result.
asio::awaitable<ToolResult> spawn_local_call(const ServerContext& context, std::string db_path,
                                             std::string peer, std::vector<std::string> args, CancelToken request);

}  // namespace mivak::mcp
