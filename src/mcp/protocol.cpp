/*
 * Builds and classifies JSON-RPC 2.0 messages and compares protocol versions. classify_message
 * checks a parsed value in a fixed order and yields an Incoming tagged as request, notification,
 * response or invalid; the builder functions assemble the outgoing objects that message_line turns
 * into one compact line, and request_key gives ids a text key for lookup tables.
 */
#include "mcp/protocol.hpp"

#include <algorithm>

namespace mivak::mcp {

int compare_protocol_versions(std::string_view a, std::string_view b) {
    // Example: a ten-character version against the same ten characters followed by more text
    // compares equal here and is decided by length below, so the longer one counts as newer.
    int head = a.substr(0, 10).compare(b.substr(0, 10));
    if (head != 0) return head < 0 ? -1 : 1;
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool protocol_at_least_latest(const std::optional<std::string>& version) {
    return version && compare_protocol_versions(*version, per_request_protocol_version) >= 0;
}

bool is_known_protocol_version(std::string_view version) {
    return std::find(known_protocol_versions.begin(), known_protocol_versions.end(), version) !=
           known_protocol_versions.end();
}

namespace {

// Null, boolean and fractional ids are rejected; only strings and integers count.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

Incoming invalid(Json id, std::string problem) {
    Incoming in;
    in.kind = Incoming::Kind::Invalid;
    in.id = std::move(id);
    in.problem = std::move(problem);
    return in;
}

}  // namespace

Incoming classify_message(Json message) {
    if (!message.is_object()) return invalid(nullptr, "a message must be a JSON object");
    Json id = nullptr;
    auto id_member = message.find("id");
    bool has_id = id_member != message.end();
    // The id is kept only when valid, so an invalid message that still has a usable id can be
    // answered with it.
    if (has_id && valid_id(*id_member)) id = *id_member;
    auto version = message.find("jsonrpc");
    if (version == message.end() || *version != "2.0") return invalid(id, "jsonrpc must be \"2.0\"");
    // A present but invalid id makes the message invalid with a null id, so the error answer never
    // echoes the bad value.
    if (has_id && !valid_id(*id_member)) return invalid(nullptr, "id must be a string or an integer");

    auto method = message.find("method");
    if (method != message.end()) {
        if (!method->is_string()) return invalid(id, "method must be a string");
        Incoming in;
        // With a method present, the presence of an id alone decides between request and
        // notification.
        in.kind = has_id ? Incoming::Kind::Request : Incoming::Kind::Notification;
        in.id = id;
        in.method = method->get<std::string>();
        auto params = message.find("params");
        in.params = params == message.end() ? Json(nullptr) : *params;
        if (!in.params.is_null() && !in.params.is_object() && !in.params.is_array())
            return invalid(id, "params must be an object or an array");
        return in;
    }
    if (has_id && (message.contains("result") || message.contains("error"))) {
        Incoming in;
        in.kind = Incoming::Kind::Response;
        in.id = id;
        in.body = std::move(message);
        return in;
    }
    return invalid(id, "a message needs a method, or a result or error");
}

Json request_message(const Json& id, std::string_view method, Json params) {
    Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    message["params"] = std::move(params);
    return message;
}

Json notification_message(std::string_view method, Json params) {
    Json message = {{"jsonrpc", "2.0"}, {"method", method}};
    message["params"] = std::move(params);
    return message;
}

Json result_message(const Json& id, Json result) {
    Json message = {{"jsonrpc", "2.0"}, {"id", id}};
    message["result"] = std::move(result);
    return message;
}

Json error_message(const Json& id, const ProtocolError& error) {
    Json message = {{"jsonrpc", "2.0"}, {"id", id}};
    message["error"] = {{"code", error.code}, {"message", error.message}};
    return message;
}

std::string message_line(const Json& message) {
    // Indent -1 gives a single compact line, and ensure_ascii false keeps non-ASCII text as UTF-8
    // instead of escapes.
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Keys are the JSON text of the id, so the string "1" and the integer 1 get different keys.
std::string request_key(const Json& id) { return id.dump(); }

}  // namespace mivak::mcp
