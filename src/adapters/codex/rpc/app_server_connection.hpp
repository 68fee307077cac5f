// The one implementation of RpcConnection, with the deadlines and the stdio command open to
// tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adapters/codex/rpc/app_server_transport.hpp"
#include "adapters/codex/rpc/rpc_connection.hpp"

namespace mivak {

class AppServerConnection final : public RpcConnection {
public:
    AppServerConnection(std::unique_ptr<AppServerTransport> transport, RpcTimings timings)
        : transport_(std::move(transport)), timings_(timings) {}
    AppServerConnection(const AppServerConnection&) = delete;
    AppServerConnection& operator=(const AppServerConnection&) = delete;
    // Closes the connection (drop_rpc_connection).
    ~AppServerConnection() override;

    // rpc_request: sends {"id", "method", "params"} with the next id and returns the matching
    // answer's "result", skipping documents that answer nothing, all within one deadline.
    Result<Json> request(std::string_view method, const Json& params) override;

    // rpc_send: one object as compact JSON before `deadline`.
    Status send(const Json& object, RpcDeadline deadline);

    // "initialize", then the notification "initialized".
    Status initialize();

    // The id of the last request sent; 0 on a new connection.
    std::uint64_t last_id() const { return next_id_; }

private:
    std::unique_ptr<AppServerTransport> transport_;  // null once closed
    RpcTimings timings_;
    std::uint64_t next_id_ = 0;
};

// The program and arguments of a private stdio app-server.
struct StdioCommand {
    std::string program = "codex";
    std::vector<std::string> args = {"app-server", "--stdio"};
};

Result<RpcConnectionPtr> connect_websocket_app_server(const std::string& path, const std::optional<BoundSocket>& bound,
                                                      const RpcTimings& timings);
Result<RpcConnectionPtr> spawn_stdio_app_server(const StdioCommand& command, const RpcTimings& timings);

}  // namespace mivak
