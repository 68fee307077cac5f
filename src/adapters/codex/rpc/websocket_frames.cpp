/*
 * Encodes masked client frames, decodes unmasked server frames and joins the decoded frames into
 * messages. read_server_frame takes bytes from the front of a buffer. It reports a frame with its
 * size, an incomplete buffer, a violation or an oversize frame. WsMessageAssembler keeps the state
 * of one fragmented data message, with control frames passing between its fragments.
 */
#include "adapters/codex/rpc/websocket_frames.hpp"

namespace mivak {

namespace {

constexpr std::uint8_t kFinBit = 0x80;
constexpr std::uint8_t kReservedBits = 0x70;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::size_t kLongestControlPayload = 125;

bool is_known_opcode(std::uint8_t opcode) {
    return opcode <= 2 || (opcode >= 8 && opcode <= 10);
}

bool is_control(WsOpcode opcode) { return static_cast<std::uint8_t>(opcode) >= 8; }

std::uint64_t read_big_endian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (char c : bytes) value = (value << 8) | static_cast<std::uint8_t>(c);
    return value;
}

WsFrameRead failure(WsFrameRead::Kind kind) {
    WsFrameRead read;
    read.kind = kind;
    return read;
}

}  // namespace

std::string encode_client_frame(WsOpcode opcode, std::string_view payload, std::array<std::uint8_t, 4> mask) {
    std::string frame;
    // 14 bytes cover the largest header: 2 fixed, 8 of extended length and 4 of mask. Every frame
    // is sent final, with its mask bit set.
    frame.reserve(payload.size() + 14);
    frame.push_back(static_cast<char>(kFinBit | static_cast<std::uint8_t>(opcode)));
    std::uint64_t length = payload.size();
    // Lengths under 126 fit the 7-bit field; up to 65535 take marker 126 and 2 bytes; larger ones
    // take 127 and 8 bytes. A 300-byte payload gives 0xFE, then 0x01 0x2C.
    if (length < 126) {
        frame.push_back(static_cast<char>(kMaskBit | length));
    } else if (length <= 0xFFFF) {
        frame.push_back(static_cast<char>(kMaskBit | 126));
        for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    } else {
        frame.push_back(static_cast<char>(kMaskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    for (std::uint8_t byte : mask) frame.push_back(static_cast<char>(byte));
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]));
    return frame;
}

WsFrameRead read_server_frame(std::string_view buffer, std::size_t max_frame) {
    // The default result is returned whenever the header or the payload is not yet complete.
    if (buffer.size() < 2) return {};
    auto first = static_cast<std::uint8_t>(buffer[0]);
    auto second = static_cast<std::uint8_t>(buffer[1]);
    std::uint8_t opcode = first & 0x0F;
    // Server frames must be unmasked and use no reserved bits; opcodes other than 0, 1, 2, 8, 9
    // and 10 are rejected.
    if ((first & kReservedBits) != 0 || !is_known_opcode(opcode) || (second & kMaskBit) != 0)
        return failure(WsFrameRead::Kind::violation);

    std::size_t header = 2;
    std::uint64_t length = second & 0x7F;
    if (length >= 126) {
        std::size_t extended = length == 126 ? 2 : 8;
        if (buffer.size() < header + extended) return {};
        length = read_big_endian(buffer.substr(header, extended));
        header += extended;
        // The most significant bit of a 64-bit length must be 0.
        if (extended == 8 && (length >> 63) != 0) return failure(WsFrameRead::Kind::violation);
    }
    // The size is checked before the payload has arrived, so an oversize frame fails without being
    // buffered in full.
    if (length > max_frame) return failure(WsFrameRead::Kind::too_large);
    if (buffer.size() - header < length) return {};

    WsFrameRead read;
    read.kind = WsFrameRead::Kind::frame;
    read.frame.fin = (first & kFinBit) != 0;
    read.frame.opcode = static_cast<WsOpcode>(opcode);
    read.frame.payload.assign(buffer.substr(header, static_cast<std::size_t>(length)));
    read.consumed = header + static_cast<std::size_t>(length);
    return read;
}

WsEvent WsMessageAssembler::take(WsFrame frame) {
    using Kind = WsEvent::Kind;
    // Control frames bypass the message state, so a ping between fragments leaves the message
    // being joined intact. They must be final and carry at most 125 bytes.
    if (is_control(frame.opcode)) {
        if (!frame.fin || frame.payload.size() > kLongestControlPayload) return {Kind::violation, {}};
        switch (frame.opcode) {
            case WsOpcode::ping: return {Kind::ping, std::move(frame.payload)};
            case WsOpcode::pong: return {Kind::pong, std::move(frame.payload)};
            default:
                // A close payload is empty or starts with a two-byte status code.
                if (frame.payload.size() == 1) return {Kind::violation, {}};
                return {Kind::close, std::move(frame.payload)};
        }
    }
    bool continuation = frame.opcode == WsOpcode::continuation;
    // A continuation needs an unfinished message, and a new text or binary frame needs none in
    // progress; either mismatch is a violation.
    if (continuation != in_message_) return {Kind::violation, {}};
    if (!continuation) {
        message_opcode_ = frame.opcode;
        message_.clear();
    }
    // Written as a subtraction from the limit so the sum cannot overflow; message_ is only
    // appended after this check, so it never exceeds max_message_.
    if (frame.payload.size() > max_message_ - message_.size()) return {Kind::too_large, {}};
    message_ += frame.payload;
    in_message_ = !frame.fin;
    if (in_message_) return {Kind::fragment, {}};
    Kind kind = message_opcode_ == WsOpcode::text ? Kind::text : Kind::binary;
    return {kind, std::move(message_)};
}

}  // namespace mivak
