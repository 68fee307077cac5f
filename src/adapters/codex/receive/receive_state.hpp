// The receiver's saved state: what its state directory is bound to and which submissions it
// made, kept in "state.json" and replaced atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/codex/bound_socket.hpp"
#include "error.hpp"
#include "json_types.hpp"
#include "os/unix/unique_fd.hpp"

namespace mivak {

// The session, workspace, peer and commands one state directory serves.
struct ReceiverBinding {
    std::string peer;
    std::string session;                 // canonical UUID
    std::filesystem::path workspace;     // absolute, canonical
    std::vector<std::string> command;    // the connector, at least one word
    std::optional<std::filesystem::path> mcp_command;
    std::optional<BoundSocket> codex_socket;  // none: delivery through `codex queue`
};

struct State {
    std::uint8_t version = 1;
    ReceiverBinding binding;
    std::optional<std::string> pending;  // a submission whose outcome is not yet recorded
    std::map<std::string, std::string> receipts;  // message ID -> detail of the confirmed submission
};

inline constexpr std::string_view state_file_name = "state.json";
inline constexpr std::string_view state_temporary_name = "state.tmp";

// The state from the text of "state.json". Fails with the reader's message followed by the
// line and column where reading stopped ("missing field `receipts` at line 1 column 80").
Result<State> parse_receive_state(std::string_view text);

// Reads the whole descriptor (taken over and closed) and parses it.
Result<State> read_receive_state(UniqueFd fd);

// The exact text of "state.json" (one compact line and "\n"); fails with "path contains
// invalid UTF-8 characters" when a path of the binding is not valid UTF-8.
Result<std::string> receive_state_text(const State& state);

// Replaces "state.json" in `directory` atomically: a fresh "state.tmp" (an old one, or a link
// at its name, is removed first), synced, renamed over "state.json", then the directory synced.
Status write_receive_state(const std::filesystem::path& directory, const State& state);

// Opens "state.json" of `directory` for reading: a regular file, no symbolic link followed,
// never blocking on a special file.
Result<UniqueFd> open_receive_state(const std::filesystem::path& directory);

// The path's text as a JSON string, or "path contains invalid UTF-8 characters".
Result<Json> path_json_value(const std::filesystem::path& path);

// Equal peers, sessions and command words; workspaces, MCP commands and sockets equal under the
// path equality of socket identities (nothing resolved on disk).
bool binding_eq(const ReceiverBinding& a, const ReceiverBinding& b);

}  // namespace mivak
