// Waking the bound Codex session with one notice: through its bound app-server socket, or
// through `codex queue`. Blocks; the receiver runs it off its runtime's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "adapters/codex/bound_socket.hpp"
#include "adapters/harness_adapter.hpp"
#include "store/records.hpp"

namespace mivak {

// `store_path` is Codex's state database as resolved when the receiver started; the route
// rechecks it just before submitting. Never fails: every failure is an outcome, and the bound
// socket's route never falls back to another server or to the CLI.
NotificationOutcome deliver_to_codex_store_task(const NativeAddress& address, const std::string& message_id,
                                                const std::string& text, const std::filesystem::path& store_path,
                                                const std::optional<BoundSocket>& codex_socket);

}  // namespace mivak
