// Answers of a tools/call request: a tool result or a protocol error.
#pragma once

#include <string>
#include <variant>

#include "mcp/protocol.hpp"

namespace mivak::mcp {

// An MCP CallToolResult object: "content", optional "structuredContent", "isError".
struct ToolResult {
    Json body;

    bool is_error() const;
    // The text of the first content item, or an empty text.
    std::string first_text() const;
};

// One text item and no structured content.
ToolResult text_result(std::string text, bool is_error);
// A failure: one text item, isError true.
inline ToolResult failure_text(std::string text) { return text_result(std::move(text), true); }
// A command's result: {"exit_code", "result"} as structured content and as one compact text.
ToolResult command_result(Json exit_code, Json result, bool is_error);
// A tool result received from another server, kept as it came; nothing when the value is
// not a tool result.
std::optional<ToolResult> received_tool_result(const Json& value);

using CallAnswer = std::variant<ToolResult, ProtocolError>;

}  // namespace mivak::mcp
