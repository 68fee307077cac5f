// A tool call relayed once through a connector command to a remote mailbox's MCP server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "mcp/binding_expectation.hpp"
#include "mcp/connector.hpp"
#include "mcp/endpoint.hpp"

namespace mivak::mcp {

// Runs call_through_connector on a task of its own, tracked by the server.
asio::awaitable<ToolResult> spawn_remote_call(const ServerContext& context, std::vector<std::string> connector,
                                              CommandEnvironment environment, std::vector<std::string> args,
                                              CancelToken request,
                                              std::shared_ptr<const BindingExpectation> expectation);

// A remote call without a catalogue expectation; either token cancels it.
asio::awaitable<ToolResult> connector_task(std::vector<std::string> connector, std::vector<std::string> args,
                                           CancelToken first, CancelToken second);

// Starts the connector (with `environment` applied to this process's), speaks MCP as a client
// over its standard streams, sends the tool call "mivak" once and returns the remote tool
// result as received, or a failure text that says whether the command may have been sent.
asio::awaitable<ToolResult> call_through_connector(std::vector<std::string> connector, CommandEnvironment environment,
                                                   std::vector<std::string> args, CancelToken request, CancelToken stop,
                                                   std::shared_ptr<const BindingExpectation> expectation);

}  // namespace mivak::mcp
