// The WebSocket framing of the client side (RFC 6455): frames the client writes, frames a server
// sends, and whole messages assembled from fragments. No extensions are negotiated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mivak {

// The largest frame and the largest message accepted from a server: 4 MiB each.
inline constexpr std::size_t kWebSocketLimit = 4 * 1024 * 1024;

enum class WsOpcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// One final frame as a client writes it: masked with `mask`.
std::string encode_client_frame(WsOpcode opcode, std::string_view payload, std::array<std::uint8_t, 4> mask);

struct WsFrame {
    bool fin = false;
    WsOpcode opcode = WsOpcode::continuation;
    std::string payload;
};

// The outcome of reading one server frame from the front of a buffer.
struct WsFrameRead {
    enum class Kind { need_more, frame, too_large, violation } kind = Kind::need_more;
    WsFrame frame;
    std::size_t consumed = 0;  // bytes of the buffer the frame took
};

// Server frames are unmasked, use no reserved bits or opcodes, and are at most `max_frame`
// bytes long (told from the header, before the payload has arrived).
WsFrameRead read_server_frame(std::string_view buffer, std::size_t max_frame = kWebSocketLimit);

// What a frame means once fragments are put together.
struct WsEvent {
    enum class Kind { fragment, text, binary, ping, pong, close, too_large, violation } kind = Kind::fragment;
    std::string payload;
};

// Joins fragmented text and binary messages (at most `max_message` bytes) and passes control
// frames through; control frames may arrive between fragments.
class WsMessageAssembler {
public:
    explicit WsMessageAssembler(std::size_t max_message = kWebSocketLimit) : max_message_(max_message) {}
    WsEvent take(WsFrame frame);

private:
    std::size_t max_message_;
    bool in_message_ = false;
    WsOpcode message_opcode_ = WsOpcode::text;
    std::string message_;
};

}  // namespace mivak
