// The client role of MCP over a child's standard streams: the handshake and requests.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "mcp/line_channel.hpp"
#include "mcp/protocol.hpp"

namespace mivak::mcp {

class McpClient {
public:
    McpClient(const asio::any_io_executor& executor, UniqueFd from_server, UniqueFd to_server);
    ~McpClient();

    // Sends the initialize request and, when it is answered with a result, the initialized
    // notification. The result of the handshake answer, or nothing when it failed.
    asio::awaitable<std::optional<Json>> initialize();
    // Sends one request and waits for its answer (the whole response message); nothing when
    // the connection ended or broke first. Requests of the server are answered meanwhile.
    asio::awaitable<std::optional<Json>> request(std::string_view method, Json params);
    // Stops reading and writing; the descriptors are closed.
    void close();

private:
    void answer_server_request(const Incoming& request);

    LineReader reader_;
    std::shared_ptr<LineWriter> writer_;
    long long next_id_ = 0;
};

}  // namespace mivak::mcp
