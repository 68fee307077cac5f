// A private `codex app-server --stdio` child: one JSON text per line each way, the child in a
// process group this process owns.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapters/codex/rpc/app_server_transport.hpp"
#include "os/linux/group/child_process.hpp"
#include "os/linux/group/owned_process_group.hpp"

namespace mivak {

// The longest line accepted from the child, without its newline: 4 MiB.
inline constexpr std::size_t kStdioLineLimit = 4 * 1024 * 1024;

class StdioTransport final : public AppServerTransport {
public:
    StdioTransport(ChildProcess child, OwnedProcessGroup group, UniqueFd child_stdin, UniqueFd child_stdout)
        : child_(std::move(child)), group_(std::move(group)), stdin_(std::move(child_stdin)),
          stdout_(std::move(child_stdout)) {}

    // The text and a newline. "codex_rpc_closed" once the input is closed, "codex_rpc_timeout"
    // at the deadline, Interrupted, or the write's error (a broken pipe once the child is gone).
    Status send_text(std::string_view text, RpcDeadline deadline) override;
    // The next line without its newline: "codex_rpc_frame_too_large" over 4 MiB (even before
    // its newline), "codex_rpc_invalid_response" when not UTF-8, "codex_rpc_closed" at the end
    // of the child's output, "codex_rpc_timeout", Interrupted, or the read's error.
    Result<std::string> receive_text(RpcDeadline deadline) override;
    // End of input, the grace time for the child to exit, the group's cleanup and a reap;
    // SIGKILL to the child when its exit cannot be confirmed.
    void close(const RpcTimings& timings) override;

private:
    // Waits in steps until `fd` is ready for `events`.
    Status wait_ready(int fd, short events, RpcDeadline deadline);
    bool close_confirmed(const RpcTimings& timings);

    ChildProcess child_;
    OwnedProcessGroup group_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    std::string line_buffer_;
    std::size_t scanned_ = 0;  // bytes of line_buffer_ known to hold no newline
};

// Spawns `program args...` with piped standard input and output and standard error on the null
// device, in a new process group that is then owned; its input is made non-blocking (a failure
// closes the transport with `timings`). Failures: the spawn's operating-system
// error; "codex_stdio_cleanup_ownership_unavailable" when the group cannot be owned (the child is
// killed and, for up to a second, reaped); the error of making the input non-blocking.
Result<std::unique_ptr<StdioTransport>> spawn_stdio_transport(const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              const RpcTimings& timings);

}  // namespace mivak
