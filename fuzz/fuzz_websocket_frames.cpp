// The WebSocket reader of the app-server client: server frames read one after another from the
// input and joined into messages, and the input read as a handshake answer head. Nothing read
// may exceed the limits, and every frame must consume what its header announced.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "adapters/codex/rpc/websocket_frames.hpp"
#include "adapters/codex/rpc/websocket_handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)mivak::check_handshake_answer(input, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    // A small limit lets short inputs reach the size checks.
    constexpr std::size_t kLimit = 64;
    mivak::WsMessageAssembler assembler(kLimit);
    while (!input.empty()) {
        mivak::WsFrameRead read = mivak::read_server_frame(input, kLimit);
        if (read.kind != mivak::WsFrameRead::Kind::frame) break;
        if (read.consumed == 0 || read.consumed > input.size() || read.frame.payload.size() > kLimit) std::abort();
        input.remove_prefix(read.consumed);
        mivak::WsEvent event = assembler.take(std::move(read.frame));
        if (event.payload.size() > kLimit) std::abort();
        if (event.kind == mivak::WsEvent::Kind::violation || event.kind == mivak::WsEvent::Kind::too_large) break;
    }
    return 0;
}
