/*
 * Builds and inspects MCP tool results held as raw JSON bodies. text_result and command_result
 * produce bodies with one text content item and an explicit isError. received_tool_result accepts
 * a foreign body after a shape check. is_error and first_text read bodies from either source
 * without assuming they are well formed.
 */
#include "mcp/tool_result.hpp"

namespace mivak::mcp {

bool ToolResult::is_error() const {
    auto flag = body.find("isError");
    // A missing or non-boolean isError counts as success.
    return flag != body.end() && flag->is_boolean() && flag->get<bool>();
}

std::string ToolResult::first_text() const {
    auto content = body.find("content");
    if (content == body.end() || !content->is_array() || content->empty()) return {};
    const Json& item = content->front();
    auto text = item.find("text");
    return text != item.end() && text->is_string() ? text->get<std::string>() : std::string();
}

ToolResult text_result(std::string text, bool is_error) {
    Json item = {{"type", "text"}, {"text", std::move(text)}};
    Json body = Json::object();
    body["content"] = Json::array({std::move(item)});
    body["isError"] = is_error;
    return ToolResult{std::move(body)};
}

ToolResult command_result(Json exit_code, Json result, bool is_error) {
    Json structured = Json::object();
    structured["exit_code"] = std::move(exit_code);
    structured["result"] = std::move(result);
    // The text item carries the same exit_code/result object as structuredContent, rendered by
    // message_line.
    Json item = {{"type", "text"}, {"text", message_line(structured)}};
    Json body = Json::object();
    body["content"] = Json::array({std::move(item)});
    body["structuredContent"] = std::move(structured);
    body["isError"] = is_error;
    return ToolResult{std::move(body)};
}

std::optional<ToolResult> received_tool_result(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto content = value.find("content");
    if (content == value.end() || !content->is_array()) return std::nullopt;
    auto flag = value.find("isError");
    // isError may be absent, null or boolean; any other type rejects the value, as does a content
    // that is not an array.
    if (flag != value.end() && !flag->is_boolean() && !flag->is_null()) return std::nullopt;
    return ToolResult{value};
}

}  // namespace mivak::mcp
