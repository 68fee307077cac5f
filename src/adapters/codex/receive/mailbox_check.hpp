// Asking the remote mailbox, through the fixed MCP command, whether a watched message still
// needs the session's attention.
#pragma once

#include <cstdint>
#include <string>

#include "error.hpp"
#include "mcp/tool_result.hpp"

namespace mivak {

enum class CheckVerdict { open, completed, unavailable };

// Judges the tool result of ["show", ID]: unavailable for a failure without structured content,
// else the message's state, after checking that it is the watched message of `peer` and that
// its reply answers it.
Result<CheckVerdict> judge_mailbox_check(const mcp::ToolResult& result, const std::string& peer,
                                         const std::string& id, std::int64_t seq);

}  // namespace mivak
