/*
 * Speaks the client side of a WebSocket over a DeadlineStream. open sends the handshake, reads the
 * answer head and keeps any bytes that followed it as the first frame bytes. Reads go from raw
 * bytes in buffer_ through read_server_frame and the assembler to whole messages. Pongs for
 * received pings are queued in owed_ and sent before the next read. state_ moves from open through
 * closing to closed, and once closed every read fails.
 */
#include "adapters/codex/rpc/websocket_client.hpp"

#include <array>
#include <cstring>

#include "adapters/codex/rpc/websocket_handshake.hpp"

namespace mivak {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

CodedError websocket_failure() { return CodedError::code("codex_websocket_failure"); }

// Reads the answer head of the handshake; bytes after its blank line are left in `buffer`.
Result<std::string> read_answer_head(DeadlineStream& stream, std::string& buffer) {
    char chunk[4096];
    for (;;) {
        auto end = buffer.find("\r\n\r\n");
        // The head is taken only when its blank line starts within the limit; bytes after the
        // blank line stay for the frame reader.
        if (end != std::string::npos && end <= kHandshakeHeadLimit) {
            std::string head = buffer.substr(0, end);
            buffer.erase(0, end + 4);
            return head;
        }
        // A blank line starting at the limit ends 3 bytes later. A buffer longer than limit + 3
        // with no head taken above can therefore never yield one.
        if (buffer.size() > kHandshakeHeadLimit + 3) return websocket_failure();
        MIVAK_TRY(std::size_t count, stream.recv_with_deadline(chunk, sizeof chunk));
        if (count == 0) return websocket_failure();
        buffer.append(chunk, count);
    }
}

// A fresh masking key for one client frame.
Result<std::array<std::uint8_t, 4>> random_mask() {
    MIVAK_TRY(std::string bytes, websocket_random_bytes(4));
    std::array<std::uint8_t, 4> mask;
    std::memcpy(mask.data(), bytes.data(), mask.size());
    return mask;
}

}  // namespace

Result<WebSocketClient> WebSocketClient::open(DeadlineStream stream) {
    MIVAK_TRY(std::string key, new_websocket_key());
    MIVAK_TRY(std::string expected, websocket_accept_key(key));
    MIVAK_TRY_STATUS(stream.send_all(websocket_handshake_request(key)));
    std::string buffer;
    MIVAK_TRY(std::string head, read_answer_head(stream, buffer));
    MIVAK_TRY_STATUS(check_handshake_answer(head, expected));
    return WebSocketClient(std::move(stream), std::move(buffer));
}

Status WebSocketClient::send_frame(WsOpcode opcode, std::string_view payload) {
    MIVAK_TRY(auto mask, random_mask());
    return stream_.send_all(encode_client_frame(opcode, payload, mask));
}

Status WebSocketClient::send_text(std::string_view text) {
    if (state_ != State::open) return websocket_failure();
    return send_frame(WsOpcode::text, text);
}

Status WebSocketClient::start_close() {
    if (state_ != State::open) return {};
    // The state changes before the send, so a failed send still leaves the client closing and a
    // second call sends nothing.
    state_ = State::closing;
    return send_frame(WsOpcode::close, {});
}

Status WebSocketClient::fill_buffer() {
    char chunk[kReadChunk];
    MIVAK_TRY(std::size_t count, stream_.recv_with_deadline(chunk, sizeof chunk));
    // The end of the stream closes the client, so later reads fail at once.
    if (count == 0) {
        state_ = State::closed;
        return websocket_failure();
    }
    buffer_.append(chunk, count);
    return {};
}

Result<WsFrame> WebSocketClient::read_frame() {
    for (;;) {
        WsFrameRead read = read_server_frame(buffer_);
        switch (read.kind) {
            case WsFrameRead::Kind::frame:
                buffer_.erase(0, read.consumed);
                return std::move(read.frame);
            case WsFrameRead::Kind::need_more:
                MIVAK_TRY_STATUS(fill_buffer());
                break;
            // A protocol violation or an oversize frame ends the WebSocket for good.
            default:
                state_ = State::closed;
                return websocket_failure();
        }
    }
}

Result<WsMessage> WebSocketClient::read_message() {
    for (;;) {
        if (state_ == State::closed) return websocket_failure();
        // Owed pongs go out first and are cleared only after a complete send.
        if (!owed_.empty()) {
            MIVAK_TRY_STATUS(stream_.send_all(owed_));
            owed_.clear();
        }
        MIVAK_TRY(WsFrame frame, read_frame());
        WsEvent event = assembler_.take(std::move(frame));
        switch (event.kind) {
            // A non-final data frame yields nothing yet, so reading continues.
            case WsEvent::Kind::fragment:
                continue;
            case WsEvent::Kind::text:
                return WsMessage{WsMessage::Kind::text, std::move(event.payload)};
            case WsEvent::Kind::binary:
                return WsMessage{WsMessage::Kind::binary, std::move(event.payload)};
            case WsEvent::Kind::ping: {
                // While closing, a ping is still returned but no pong is queued.
                if (state_ == State::open) {
                    MIVAK_TRY(auto mask, random_mask());
                    owed_ += encode_client_frame(WsOpcode::pong, event.payload, mask);
                }
                return WsMessage{WsMessage::Kind::ping, std::move(event.payload)};
            }
            case WsEvent::Kind::pong:
                return WsMessage{WsMessage::Kind::pong, std::move(event.payload)};
            case WsEvent::Kind::close: {
                // The peer's close: answered with its status code unless we closed first.
                if (state_ == State::open) (void)send_frame(WsOpcode::close, event.payload.substr(0, 2));
                state_ = State::closed;
                return WsMessage{WsMessage::Kind::close, std::move(event.payload)};
            }
            default:
                state_ = State::closed;
                return websocket_failure();
        }
    }
}

}  // namespace mivak
