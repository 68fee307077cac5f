// A WebSocket client over a DeadlineStream: the opening handshake, masked text frames out,
// messages in (fragments joined, pings answered), and the closing handshake.
#pragma once

#include <string>
#include <string_view>

#include "adapters/codex/rpc/deadline_stream.hpp"
#include "adapters/codex/rpc/websocket_frames.hpp"
#include "error.hpp"

namespace mivak {

struct WsMessage {
    enum class Kind { text, binary, ping, pong, close } kind = Kind::text;
    std::string payload;
};

// Errors are the stream's operating-system errors unchanged, or "codex_websocket_failure" for
// everything else (a protocol violation, a frame or message over 4 MiB, the end of the stream,
// a WebSocket that is no longer open).
class WebSocketClient {
public:
    enum class State { open, closing, closed };

    // Runs the handshake for "ws://localhost/" within the stream's current deadline; an answer
    // head over 16 KiB, another status or a wrong accept key is "codex_websocket_failure".
    static Result<WebSocketClient> open(DeadlineStream stream);

    DeadlineStream& stream() { return stream_; }
    State state() const { return state_; }

    // One text message as one final masked frame; only while open.
    Status send_text(std::string_view text);

    // The next message. A pong owed for an earlier ping is sent first; a ping is returned after
    // its pong was queued; a close is answered and ends the WebSocket.
    Result<WsMessage> read_message();

    // Starts the closing handshake: while open, marks the client closing and sends a Close
    // frame with no payload.
    Status start_close();

private:
    explicit WebSocketClient(DeadlineStream stream, std::string buffered)
        : stream_(std::move(stream)), buffer_(std::move(buffered)) {}

    Status send_frame(WsOpcode opcode, std::string_view payload);
    Result<WsFrame> read_frame();
    Status fill_buffer();

    DeadlineStream stream_;
    std::string buffer_;  // received bytes not yet taken as frames
    std::string owed_;    // control frames to send before the next read
    WsMessageAssembler assembler_;
    State state_ = State::open;
};

}  // namespace mivak
