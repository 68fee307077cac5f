// Checking a tool call's command line and handing it to the endpoint.
#pragma once

#include <asio/awaitable.hpp>

#include "mcp/endpoint.hpp"

namespace mivak::mcp {

// Parses "mivak" followed by `arguments.args` with the program's grammar, answers help and
// parse errors, refuses what the tool does not offer, and otherwise returns the endpoint's
// answer unchanged.
asio::awaitable<CallAnswer> run_tool_call(const ServerContext& context, Arguments arguments,
                                          CancelToken request);

}  // namespace mivak::mcp
