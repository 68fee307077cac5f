/*
 * Drives the client side of an MCP session over a pair of descriptors: requests go out through a
 * shared line writer, and the reader is read only while a request waits for its answer. initialize
 * sends the handshake through request and, once the answer carries a known protocol version, the
 * initialized notification. While a request waits, a server ping is answered, other server
 * requests get a method-not-found error, notifications and stray answers are dropped, and any
 * unreadable or oversized input ends the wait with nothing.
 */
#include "mcp/mcp_client.hpp"

#include "json_message.hpp"

namespace mivak::mcp {

McpClient::McpClient(const asio::any_io_executor& executor, UniqueFd from_server, UniqueFd to_server)
    : reader_(executor, std::move(from_server)),
      writer_(std::make_shared<LineWriter>(executor, std::move(to_server))) {}

// Closing in the destructor stops both streams even when the owner never called close.
McpClient::~McpClient() { close(); }

void McpClient::close() {
    reader_.close();
    writer_->close();
}

void McpClient::answer_server_request(const Incoming& request) {
    if (request.method == "ping")
        writer_->send(message_line(result_message(request.id, Json::object())));
    else
        writer_->send(message_line(error_message(request.id, {rpc_code::method_not_found, request.method})));
}

asio::awaitable<std::optional<Json>> McpClient::request(std::string_view method, Json params) {
    // Ids start at 0 and rise by one per request, so the answer awaited here is told apart from
    // answers to earlier requests.
    Json id = next_id_++;
    writer_->send(message_line(request_message(id, method, std::move(params))));
    for (;;) {
        // A server that leaves its answers unread gets nothing more read until it takes them.
        if (writer_->backed_up()) co_await writer_->room();
        if (writer_->broken()) co_return std::nullopt;
        LineRead read = co_await reader_.read_line();
        if (read.kind == LineRead::Kind::End || read.kind == LineRead::Kind::Failed) co_return std::nullopt;
        // An oversized line is not skipped: the wait ends with nothing, just as for a closed or
        // failed stream.
        if (read.kind == LineRead::Kind::TooLong) co_return std::nullopt;
        if (read.text.find_first_not_of(" \t\r") == std::string::npos) continue;
        Json message;
        std::string problem;
        if (!parse_json_message(read.text, message, problem)) co_return std::nullopt;
        Incoming incoming = classify_message(std::move(message));
        switch (incoming.kind) {
            case Incoming::Kind::Response:
                // Ids are compared as JSON values, so a response with the string "0" does not
                // answer the request with the integer id 0.
                if (incoming.id == id) co_return std::move(incoming.body);
                break;  // an answer to nothing this client asked: ignored
            case Incoming::Kind::Request:
                answer_server_request(incoming);
                break;
            case Incoming::Kind::Notification:
                break;
            case Incoming::Kind::Invalid:
                co_return std::nullopt;
        }
    }
}

asio::awaitable<std::optional<Json>> McpClient::initialize() {
    Json params = Json::object();
    params["protocolVersion"] = server_protocol_version;
    params["capabilities"] = Json::object();
    params["clientInfo"] = Json{{"name", "mivak"}, {"version", implementation_version}};
    auto answer = co_await request("initialize", std::move(params));
    if (!answer) co_return std::nullopt;
    auto result = answer->find("result");
    // Without a known protocolVersion in the result the handshake counts as failed, and the
    // initialized notification is never sent.
    if (result == answer->end() || !result->is_object()) co_return std::nullopt;
    auto version = result->find("protocolVersion");
    if (version == result->end() || !version->is_string() || !is_known_protocol_version(version->get<std::string>()))
        co_return std::nullopt;
    writer_->send(message_line(notification_message("notifications/initialized", Json::object())));
    co_return *result;
}

}  // namespace mivak::mcp
