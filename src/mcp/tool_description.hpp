// The one tool the server offers, described from the program's command-line grammar.
#pragma once

#include <string>

#include "cli/grammar.hpp"
#include "mcp/protocol.hpp"

namespace mivak::mcp {

// {"name": "mivak", "description": ..., "inputSchema": ...}, built afresh on every call.
Json tool_definition();

// The usage lines of the described commands at or below `node` (a command of the grammar).
std::string collect_tool_commands(const cli::CommandDef& node, const std::string& prefix);

// True when `name` names a tool of the route table (byte for byte).
bool tool_route_exists(std::string_view name);

}  // namespace mivak::mcp
