/*
 * Implements the app-server connection over a transport. A request sends an object with the next
 * id, the method and the params, then reads documents until one answers that id or the deadline
 * passes. Connections come either from a Unix socket with a WebSocket handshake or from a spawned
 * stdio server. Each is initialised with initialize and then the initialized notification before
 * it is returned. A bound socket, when given, must be unchanged both before and after the socket
 * connects.
 */
#include "adapters/codex/rpc/app_server_connection.hpp"

#include <nlohmann/json.hpp>

#include "adapters/codex/rpc/rpc_answer.hpp"
#include "adapters/codex/rpc/stdio_transport.hpp"
#include "adapters/codex/rpc/websocket_transport.hpp"
#include "os/unix/unix_socket.hpp"

namespace mivak {

namespace {

Json initialize_params() {
    Json client_info = Json::object();
    client_info["name"] = "mivakorum";
    client_info["version"] = "0.13.0";
    Json capabilities = Json::object();
    capabilities["experimentalApi"] = true;
    Json params = Json::object();
    params["clientInfo"] = std::move(client_info);
    params["capabilities"] = std::move(capabilities);
    return params;
}

// A transport brought up by a connect operation becomes a connection once it is initialised.
Result<RpcConnectionPtr> initialized_connection(std::unique_ptr<AppServerTransport> transport,
                                                const RpcTimings& timings) {
    auto connection = std::make_unique<AppServerConnection>(std::move(transport), timings);
    MIVAK_TRY_STATUS(connection->initialize());
    return RpcConnectionPtr(std::move(connection));
}

// A handshake's operating-system errors through rpc_io_error; anything else is a WebSocket failure.
CodedError handshake_error(CodedError error) {
    if (error.kind() == CodedError::Kind::Io) return rpc_io_error(std::move(error));
    return CodedError::code("codex_websocket_failure");
}

}  // namespace

AppServerConnection::~AppServerConnection() {
    if (transport_) transport_->close(timings_);
}

Status AppServerConnection::send(const Json& object, RpcDeadline deadline) {
    if (!transport_) return CodedError::code("codex_rpc_closed");
    MIVAK_TRY(std::string text, compact_json(object));
    return transport_->send_text(text, deadline);
}

Result<Json> AppServerConnection::request(std::string_view method, const Json& params) {
    // The deadline is taken before sending, so the send and all the reads share one timeout.
    RpcDeadline deadline = RpcClock::now() + timings_.request;
    if (!transport_) return CodedError::code("codex_rpc_closed");
    // Ids start at 1 on a new connection and rise by one per request, initialize included.
    std::uint64_t id = ++next_id_;
    MIVAK_TRY_STATUS(send(rpc_request_object(id, method, params), deadline));
    for (;;) {
        if (RpcClock::now() >= deadline) return CodedError::code("codex_rpc_timeout");
        MIVAK_TRY(std::string text, transport_->receive_text(deadline));
        // Documents that answer a different id yield nothing and are skipped; the loop ends on a
        // match, on an error or at the deadline.
        MIVAK_TRY(std::optional<Json> answer, read_rpc_answer(text, id));
        if (answer) return std::move(*answer);
    }
}

Status AppServerConnection::initialize() {
    auto answer = request("initialize", initialize_params());
    if (!answer) return std::move(answer).error();
    Json notification = Json::object();
    notification["method"] = "initialized";
    // The notification carries no id, so no answer is awaited.
    return send(notification, RpcClock::now() + timings_.request);
}

Result<Json> request_once(RpcConnectionPtr connection, std::string_view method, const Json& params) {
    auto result = connection->request(method, params);
    // The connection is dropped before returning, which closes its transport even when the request
    // failed.
    connection.reset();
    return result;
}

Result<RpcConnectionPtr> connect_websocket_app_server(const std::string& path, const std::optional<BoundSocket>& bound,
                                                      const RpcTimings& timings) {
    MIVAK_TRY_STATUS(check_owned_socket(path));
    // Checking the bound socket both before and after the connect refuses a socket that was
    // replaced in between.
    if (bound) MIVAK_TRY_STATUS(check_server_socket_unchanged(*bound));
    // The handshake's deadline starts before the socket connect, so the connect and the handshake
    // share one connect budget.
    RpcDeadline deadline = RpcClock::now() + timings.connect;
    auto socket = connect_unix_socket(path, timings.connect);
    if (!socket) return rpc_io_error(std::move(socket).error());
    if (bound) MIVAK_TRY_STATUS(check_server_socket_unchanged(*bound));
    auto client = WebSocketClient::open(DeadlineStream(std::move(*socket), deadline));
    if (!client) return handshake_error(std::move(client).error());
    return initialized_connection(std::make_unique<WebSocketTransport>(std::move(*client)), timings);
}

Result<RpcConnectionPtr> connect_websocket_app_server(const std::string& path, const std::optional<BoundSocket>& bound) {
    return connect_websocket_app_server(path, bound, RpcTimings{});
}

Result<RpcConnectionPtr> connect_app_server(const std::string& path) {
    return connect_websocket_app_server(path, std::nullopt);
}

Result<RpcConnectionPtr> spawn_stdio_app_server(const StdioCommand& command, const RpcTimings& timings) {
    MIVAK_TRY(auto transport, spawn_stdio_transport(command.program, command.args, timings));
    return initialized_connection(std::move(transport), timings);
}

Result<RpcConnectionPtr> spawn_stdio_app_server() { return spawn_stdio_app_server(StdioCommand{}, RpcTimings{}); }

}  // namespace mivak
