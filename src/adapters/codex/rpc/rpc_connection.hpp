// A connection to a Codex app-server, over the WebSocket of its control socket or the standard
// streams of a spawned `codex app-server --stdio`, and the ways to open one. Every connection
// handed out has completed the opening exchange ("initialize", then "initialized").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/codex/bound_socket.hpp"
#include "error.hpp"
#include "json_types.hpp"

namespace mivak {

// Used by one thread at a time; destroying it closes it (never fails, never reports).
class RpcConnection {
public:
    virtual ~RpcConnection() = default;
    // One request with its own 10-second deadline: the answer's "result", or the request's code
    // ("codex_rpc_timeout", "codex_rpc_closed", "codex_rpc_rejected[:N]", ...).
    virtual Result<Json> request(std::string_view method, const Json& params) = 0;
};

using RpcConnectionPtr = std::unique_ptr<RpcConnection>;

// One request, then the connection is closed whatever its outcome.
Result<Json> request_once(RpcConnectionPtr connection, std::string_view method, const Json& params);

// The control socket at `path` (a socket of the real user), without a bound identity.
Result<RpcConnectionPtr> connect_app_server(const std::string& path);

// The WebSocket at `path`; with `bound`, the socket must still be that one before and after the
// connect ("codex_server_socket_changed").
Result<RpcConnectionPtr> connect_websocket_app_server(const std::string& path, const std::optional<BoundSocket>& bound);

// A private `codex app-server --stdio` in a process group this process owns; closing the
// connection ends and reaps the whole group.
Result<RpcConnectionPtr> spawn_stdio_app_server();

}  // namespace mivak
