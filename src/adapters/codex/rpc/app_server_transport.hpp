// The two ways an app-server connection carries its JSON texts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "adapters/codex/rpc/deadline_stream.hpp"
#include "error.hpp"

namespace mivak {

// The deadlines of the app-server client; tests shorten them.
struct RpcTimings {
    std::chrono::nanoseconds connect = std::chrono::seconds(5);  // connect and opening handshake
    std::chrono::nanoseconds request = std::chrono::seconds(10);  // one request, or "initialized"
    std::chrono::nanoseconds close = std::chrono::seconds(1);  // closing a WebSocket
    std::chrono::nanoseconds stdio_grace = std::chrono::seconds(1);  // a stdio child ending by itself
};

class AppServerTransport {
public:
    virtual ~AppServerTransport() = default;
    // Sends one JSON text before the deadline.
    virtual Status send_text(std::string_view text, RpcDeadline deadline) = 0;
    // The next incoming text before the deadline.
    virtual Result<std::string> receive_text(RpcDeadline deadline) = 0;
    // Closes what the transport holds; never fails and reports nothing.
    virtual void close(const RpcTimings& timings) = 0;
};

}  // namespace mivak
