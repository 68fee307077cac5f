// WebSocket framing: what the client writes and what it accepts from a server.
#include "adapters/codex/rpc/websocket_frames.hpp"

#include <gtest/gtest.h>

#include "adapters/codex/rpc/websocket_handshake.hpp"

namespace mivak {
namespace {

using FrameKind = WsFrameRead::Kind;
using EventKind = WsEvent::Kind;

// A server frame: unmasked, with the shortest length encoding unless `long_form` is given.
std::string server_frame(std::uint8_t first, std::string_view payload, int long_form = 0) {
    // A long_form of 2 forces the two-byte extended length and any other nonzero value forces the
    // eight-byte one. So "abc" becomes 1+1+2+3 = 7 bytes with 2 and 1+1+8+3 = 13 bytes with 8, the
    // consumed counts the reading cases expect. The second byte never gets the mask bit.
    std::string frame(1, static_cast<char>(first));
    std::uint64_t length = payload.size();
    if (long_form == 0 && length < 126) {
        frame.push_back(static_cast<char>(length));
    } else if (long_form == 2 || (long_form == 0 && length <= 0xFFFF)) {
        frame.push_back(126);
        // Extended lengths are written most significant byte first: shifts 8 then 0 for the 16-bit
        // form, and 56 down to 0 for the 64-bit form.
        for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    } else {
        frame.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    return frame + std::string(payload);
}

// The four sizes sit on both sides of each length boundary. With two base bytes and four mask
// bytes, 125 needs a 6-byte header, 126 and 65535 take the 16-bit extension for 8 bytes, and 65536
// takes the 64-bit extension for 14 bytes.
TEST(WebSocketFramesTest, ClientFramesAreFinalMaskedAndUseTheShortestLength) {
    const std::array<std::uint8_t, 4> mask{0x37, 0xfa, 0x21, 0x3d};
    // RFC 6455 section 5.7: a masked "Hello".
    EXPECT_EQ(encode_client_frame(WsOpcode::text, "Hello", mask),
              std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11));
    struct Case { std::size_t size; std::size_t header; };
    for (Case c : {Case{125, 6}, Case{126, 8}, Case{65535, 8}, Case{65536, 14}}) {
        std::string payload(c.size, 'p');
        std::string frame = encode_client_frame(WsOpcode::text, payload, mask);
        ASSERT_EQ(frame.size(), c.header + c.size) << c.size;
        // The mask bit of the second byte must be set on every client frame, whatever the length
        // form.
        EXPECT_EQ(static_cast<std::uint8_t>(frame[1]) & 0x80, 0x80) << c.size;
        std::string unmasked;
        // Undoing the mask XORs payload byte i with mask byte i % 4, counting from the first byte
        // after the header.
        for (std::size_t i = 0; i < c.size; ++i)
            unmasked.push_back(static_cast<char>(static_cast<std::uint8_t>(frame[c.header + i]) ^ mask[i % 4]));
        EXPECT_EQ(unmasked, payload) << c.size;
    }
    // An empty close frame still carries the four mask key bytes after its two header bytes, six
    // bytes in all.
    EXPECT_EQ(encode_client_frame(WsOpcode::close, "", mask), std::string("\x88\x80\x37\xfa\x21\x3d", 6));
}

TEST(WebSocketFramesTest, ServerFramesAreReadWhenCompleteAndRefusedWhenMalformed) {
    // A payload of exactly kWebSocketLimit bytes is accepted. Its 64-bit length form makes the
    // whole frame kWebSocketLimit + 10 bytes.
    std::string four_mib(kWebSocketLimit, 'x');
    struct Case {
        const char* name;
        std::string bytes;
        FrameKind kind;
        std::size_t consumed;
    };
    // Incomplete input gives need_more, and malformed or oversized input gives its own kind, each
    // with consumed 0. A complete frame consumes only its own bytes, so the trailing "next" leaves
    // consumed at 5. Non-minimal length forms are read, not refused.
    const Case cases[] = {
        {"empty", "", FrameKind::need_more, 0},
        {"header only", server_frame(0x81, "abc").substr(0, 2), FrameKind::need_more, 0},
        {"partial extended length", server_frame(0x81, std::string(300, 'a')).substr(0, 3), FrameKind::need_more, 0},
        {"text", server_frame(0x81, "abc") + "next", FrameKind::frame, 5},
        {"non-minimal 16-bit length", server_frame(0x81, "abc", 2), FrameKind::frame, 7},
        {"non-minimal 64-bit length", server_frame(0x81, "abc", 8), FrameKind::frame, 13},
        {"exactly 4 MiB", server_frame(0x82, four_mib), FrameKind::frame, kWebSocketLimit + 10},
        {"over 4 MiB, told from the header", server_frame(0x81, four_mib + "y").substr(0, 10), FrameKind::too_large, 0},
        {"64-bit length with its top bit", std::string("\x81\x7f\x80\0\0\0\0\0\0\x01", 10), FrameKind::violation, 0},
        {"masked", std::string("\x81\x81\1\2\3\4a", 7), FrameKind::violation, 0},
        {"reserved bit", server_frame(0xC1, "a"), FrameKind::violation, 0},
        {"reserved opcode 3", server_frame(0x83, "a"), FrameKind::violation, 0},
        {"reserved opcode 11", server_frame(0x8B, "a"), FrameKind::violation, 0},
    };
    // The over-limit case passes only the ten header bytes, so the refusal comes from the declared
    // length before any payload arrives.
    for (const auto& c : cases) {
        WsFrameRead read = read_server_frame(c.bytes);
        EXPECT_EQ(read.kind, c.kind) << c.name;
        EXPECT_EQ(read.consumed, c.consumed) << c.name;
    }
    // A first byte without the FIN bit yields a frame with fin false, while opcode and payload are
    // still filled in.
    WsFrameRead text = read_server_frame(server_frame(0x01, "abc"));
    EXPECT_FALSE(text.frame.fin);
    EXPECT_EQ(text.frame.opcode, WsOpcode::text);
    EXPECT_EQ(text.frame.payload, "abc");
}

TEST(WebSocketFramesTest, FragmentsJoinAroundControlFramesUpToTheLimit) {
    // The limit here is 10 bytes. The binary frame of exactly 10 bytes below shows that the limit
    // is inclusive.
    WsMessageAssembler assembler(10);
    EXPECT_EQ(assembler.take({false, WsOpcode::text, "abc"}).kind, EventKind::fragment);
    // A ping arriving between fragments is reported at once and leaves the partly built text
    // message alone; that message later joins "abc", "de" and "f".
    WsEvent ping = assembler.take({true, WsOpcode::ping, "p"});
    EXPECT_EQ(ping.kind, EventKind::ping);
    EXPECT_EQ(ping.payload, "p");
    EXPECT_EQ(assembler.take({false, WsOpcode::continuation, "de"}).kind, EventKind::fragment);
    WsEvent whole = assembler.take({true, WsOpcode::continuation, "f"});
    EXPECT_EQ(whole.kind, EventKind::text);
    EXPECT_EQ(whole.payload, "abcdef");
    WsEvent binary = assembler.take({true, WsOpcode::binary, "0123456789"});
    EXPECT_EQ(binary.kind, EventKind::binary);
    EXPECT_EQ(binary.payload, "0123456789");

    struct Case {
        const char* name;
        std::vector<WsFrame> frames;
        EventKind last;
    };
    // Each case feeds a fresh assembler so no partial message carries over, and only the event of
    // the last frame is checked. The oversized case reaches 6 + 5 = 11 bytes against the limit of
    // 10.
    const Case cases[] = {
        {"continuation without a message", {{true, WsOpcode::continuation, "a"}}, EventKind::violation},
        {"new message inside a fragmented one", {{false, WsOpcode::text, "a"}, {true, WsOpcode::text, "b"}}, EventKind::violation},
        {"fragmented control frame", {{false, WsOpcode::ping, ""}}, EventKind::violation},
        {"control payload over 125 bytes", {{true, WsOpcode::pong, std::string(126, 'a')}}, EventKind::violation},
        {"close payload of one byte", {{true, WsOpcode::close, "a"}}, EventKind::violation},
        {"close with a status", {{true, WsOpcode::close, "\x03\xe8"}}, EventKind::close},
        {"message over the limit", {{false, WsOpcode::text, "012345"}, {true, WsOpcode::continuation, "67890"}}, EventKind::too_large},
    };
    for (const auto& c : cases) {
        WsMessageAssembler fresh(10);
        WsEvent event;
        for (const auto& frame : c.frames) event = fresh.take(frame);
        EXPECT_EQ(event.kind, c.last) << c.name;
    }
}

TEST(WebSocketHandshakeTest, AcceptKeyAndRequestFollowTheProtocol) {
    // RFC 6455 section 1.3.
    auto accept = websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ==");
    ASSERT_TRUE(accept.ok());
    EXPECT_EQ(*accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    auto key = new_websocket_key();
    auto other = new_websocket_key();
    ASSERT_TRUE(key.ok() && other.ok());
    // A key is 24 characters, the base64 length of 16 bytes, and two calls must give different
    // keys.
    EXPECT_EQ(key->size(), 24u);
    EXPECT_NE(*key, *other);
    // The request targets / on Host localhost and places the given key unchanged in
    // Sec-WebSocket-Key.
    EXPECT_EQ(websocket_handshake_request("K"),
              "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: K\r\n\r\n");
}

TEST(WebSocketHandshakeTest, OnlyTheSwitchingAnswerWithTheRightKeyIsAccepted) {
    const std::string ok_headers = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: A=";
    struct Case {
        const char* name;
        std::string head;
        bool accepted;
    };
    // Header names, and the Upgrade value, match regardless of case, Connection may be a token
    // list, and the accept value is trimmed. The status must be exactly 101 on HTTP/1.1, so 1010
    // fails. Any extension, subprotocol, line without a colon or folded line rejects the answer.
    const Case cases[] = {
        {"standard", "HTTP/1.1 101 Switching Protocols\r\n" + ok_headers, true},
        {"no reason, other case, token list",
         "HTTP/1.1 101\r\nupgrade: WebSocket\r\nCONNECTION: keep-alive, upgrade\r\nsec-websocket-accept:   A=  ", true},
        {"status 200", "HTTP/1.1 200 OK\r\n" + ok_headers, false},
        {"status 1010", "HTTP/1.1 1010 X\r\n" + ok_headers, false},
        {"HTTP/1.0", "HTTP/1.0 101 Switching Protocols\r\n" + ok_headers, false},
        {"wrong accept", "HTTP/1.1 101 S\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: B=", false},
        {"no accept", "HTTP/1.1 101 S\r\nUpgrade: websocket\r\nConnection: Upgrade", false},
        {"no upgrade", "HTTP/1.1 101 S\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: A=", false},
        {"no connection", "HTTP/1.1 101 S\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: A=", false},
        {"extension", "HTTP/1.1 101 S\r\n" + ok_headers + "\r\nSec-WebSocket-Extensions: permessage-deflate", false},
        {"subprotocol", "HTTP/1.1 101 S\r\n" + ok_headers + "\r\nSec-WebSocket-Protocol: x", false},
        {"line without a colon", "HTTP/1.1 101 S\r\n" + ok_headers + "\r\nbroken", false},
        {"folded line", "HTTP/1.1 101 S\r\n" + ok_headers + "\r\n continued: x", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        // Each rejection in these cases, whatever its cause, carries the single code
        // codex_websocket_failure.
        auto checked = check_handshake_answer(c.head, "A=");
        EXPECT_EQ(checked.ok(), c.accepted) << c.name;
        if (!checked.ok()) {
            EXPECT_EQ(error_code(checked.error()), "codex_websocket_failure") << c.name;
        }
    }
}

}  // namespace
}  // namespace mivak
