/*
 * Adapts a WebSocketClient to AppServerTransport. Every call first sets the stream's deadline, and
 * every client error is reduced to "codex_rpc_timeout" or "codex_websocket_failure".
 */
#include "adapters/codex/rpc/websocket_transport.hpp"

#include "text.hpp"

namespace mivak {

namespace {

CodedError exchange_error(const CodedError& error) {
    if (is_timeout_error(error)) return CodedError::code("codex_rpc_timeout");
    return CodedError::code("codex_websocket_failure");
}

}  // namespace

Status WebSocketTransport::send_text(std::string_view text, RpcDeadline deadline) {
    client_.stream().set_deadline(deadline);
    auto sent = client_.send_text(text);
    // The text counts as sent only when the flush also succeeds; either failure goes through
    // exchange_error.
    if (sent) sent = client_.stream().flush();
    if (!sent) return exchange_error(sent.error());
    return {};
}

Result<std::string> WebSocketTransport::receive_text(RpcDeadline deadline) {
    client_.stream().set_deadline(deadline);
    for (;;) {
        // This is checked on every pass, so a stream of pings and pongs cannot hold the loop past
        // the deadline.
        if (RpcClock::now() >= deadline) return CodedError::code("codex_rpc_timeout");
        auto message = client_.read_message();
        if (!message) return exchange_error(message.error());
        switch (message->kind) {
            case WsMessage::Kind::text:
                return std::move(message->payload);
            case WsMessage::Kind::binary:
                // A binary payload is returned as text only when it is valid UTF-8.
                if (!is_valid_utf8(message->payload)) return CodedError::code("codex_rpc_invalid_response");
                return std::move(message->payload);
            case WsMessage::Kind::ping:
            case WsMessage::Kind::pong:
                continue;
            case WsMessage::Kind::close:
                return CodedError::code("codex_websocket_failure");
        }
    }
}

void WebSocketTransport::close(const RpcTimings& timings) {
    DeadlineStream& stream = client_.stream();
    stream.set_deadline(RpcClock::now() + timings.close);
    if (client_.start_close() && stream.flush()) {
        // Messages are read and discarded until a read fails; the deadline set above bounds the
        // wait.
        while (client_.read_message()) {
        }
    }
    // Shutdown runs even when the close frame could not be sent or flushed.
    stream.shutdown();
}

}  // namespace mivak
