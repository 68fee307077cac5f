// One connection of the receiver's watch: reading the connector's stream, checking each new
// message with the remote mailbox and submitting it to the Codex session at most once.
#pragma once

#include <filesystem>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/thread_pool.hpp>

#include "adapters/codex/receive/receive_state.hpp"
#include "adapters/harness_adapter.hpp"
#include "error.hpp"
#include "mcp/cancel.hpp"

namespace mivak {

// What the whole watch shares with each connection; used on the runtime's thread only.
struct WatchRun {
    State& state;
    std::filesystem::path state_dir;
    NativeAddress address;
    std::filesystem::path store_path;  // Codex's state database, resolved at start-up
    mcp::CancelToken stop;             // cancelled by SIGINT or SIGTERM
    mcp::CancelToken checks_cancel;    // cancelled when the watch ends
    std::shared_ptr<mcp::TaskTracker> checks;
    asio::thread_pool& blocking;       // carries the Codex submissions
};

enum class StreamEnd {
    disconnected,  // the stream ended, or a mailbox check was unavailable: reconnect
    stopped,       // a stop signal ended the connection
};

// Reads the connection's lines until the stream ends, a check is unavailable or a stop signal
// arrives; an error ends the watch. A signal cuts into reads and mailbox checks, but a
// submission that has started is finished, saved and reported first.
asio::awaitable<Result<StreamEnd>> handle_watch_stream(asio::posix::stream_descriptor& output, WatchRun& run);

}  // namespace mivak
