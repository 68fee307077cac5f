// The JSON-RPC 2.0 messages of MCP and the protocol constants of this program.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mivak::mcp {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view implementation_name = "mivakorum";
inline constexpr std::string_view implementation_version = "0.13.0";
inline constexpr std::string_view tool_name = "mivak";
inline constexpr std::string_view catalog_scope_name = "mivakorum/catalog";

// Known protocol versions, oldest first.
inline constexpr std::array<std::string_view, 5> known_protocol_versions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
// The version the server offers and falls back to; `initialize` never agrees on a newer one.
inline constexpr std::string_view server_protocol_version = "2025-11-25";
// From this version on a request may come without `initialize`, carrying its version and
// client description in its own metadata.
inline constexpr std::string_view per_request_protocol_version = "2026-07-28";

// Metadata members of a request that names its own protocol version.
inline constexpr std::string_view meta_protocol_version = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view meta_client_info = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view meta_client_capabilities = "io.modelcontextprotocol/clientCapabilities";

namespace rpc_code {
inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
inline constexpr int internal_error = -32603;
inline constexpr int unsupported_protocol_version = -32022;
}  // namespace rpc_code

// A JSON-RPC error answer.
struct ProtocolError {
    int code;
    std::string message;
};

// Versions compare as text: byte by byte over the first ten characters, then the longer
// text is the newer.
int compare_protocol_versions(std::string_view a, std::string_view b);
// True when the version is present and not older than 2026-07-28.
bool protocol_at_least_latest(const std::optional<std::string>& version);
bool is_known_protocol_version(std::string_view version);

// One message read from the other side, classified.
struct Incoming {
    enum class Kind { Request, Notification, Response, Invalid };
    Kind kind = Kind::Invalid;
    Json id;             // Request, Response; null when unknown
    std::string method;  // Request, Notification
    Json params;         // Request, Notification: the params member, or null
    Json body;           // Response: the whole message
    std::string problem; // Invalid: what is wrong
};

// Classifies one parsed JSON-RPC message. Batches are not part of the protocol versions
// served here and are invalid.
Incoming classify_message(Json message);

Json request_message(const Json& id, std::string_view method, Json params);
Json notification_message(std::string_view method, Json params);
Json result_message(const Json& id, Json result);
Json error_message(const Json& id, const ProtocolError& error);

// Compact form of a message as one line; text that is not valid UTF-8 is replaced.
std::string message_line(const Json& message);

// A key naming a request id, for tables of requests in progress.
std::string request_key(const Json& id);

}  // namespace mivak::mcp
