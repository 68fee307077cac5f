// The app-server's WebSocket over its Unix control socket.
#pragma once

#include <string>

#include "adapters/codex/rpc/app_server_transport.hpp"
#include "adapters/codex/rpc/websocket_client.hpp"

namespace mivak {

class WebSocketTransport final : public AppServerTransport {
public:
    explicit WebSocketTransport(WebSocketClient client) : client_(std::move(client)) {}

    // Failures: "codex_rpc_timeout" for would-block and timed-out, "codex_websocket_failure" for
    // every other error, interruption included.
    Status send_text(std::string_view text, RpcDeadline deadline) override;
    // Text messages, and binary ones that are UTF-8 ("codex_rpc_invalid_response" otherwise);
    // pings and pongs are skipped; a close is "codex_websocket_failure".
    Result<std::string> receive_text(RpcDeadline deadline) override;
    // An empty Close frame, up to the close time for the server's reply, then shutdown.
    void close(const RpcTimings& timings) override;

private:
    WebSocketClient client_;
};

}  // namespace mivak
