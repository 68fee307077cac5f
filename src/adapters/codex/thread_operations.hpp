// What is done with one Codex thread through a running app-server: read it, queue a notice in
// it, and reach a socket a receiver bound earlier.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "adapters/codex/bound_socket.hpp"
#include "adapters/codex/rpc/rpc_connection.hpp"
#include "adapters/harness_adapter.hpp"
#include "error.hpp"
#include "json_types.hpp"
#include "store/records.hpp"

namespace mivak {

// "idle" and "active".
bool is_live_thread_status(std::string_view type);
// "idle", "active" and "systemError".
bool is_known_thread_status(std::string_view type);

// The evidence {harness, session_id, workspace, status} of the address's thread, read with
// "thread/read" on an open connection; "recipient_identity_changed", "recipient_not_loaded",
// "invalid_client_data" or the request's code.
Result<Json> read_codex_thread(RpcConnection& connection, const NativeAddress& address);

// Connects (to `bound`'s path with its identity check when given, else to `socket_path`), reads
// the thread, asks `state_check` and queues `text` with "thread/queue/add". Never fails: only a
// matching echo is "submitted" ("codex_queued:<id>"); after the request was sent every failure
// is "submission_unknown".
NotificationOutcome queue_with_app_server(const NativeAddress& address, const std::string& socket_path,
                                          const std::string& message_id, const std::string& text,
                                          const NotificationStateCheck& state_check,
                                          const std::optional<BoundSocket>& bound);

// Connects to a bound socket, reads the thread and checks the socket is still the bound one.
Result<Json> connect_bound_session(const NativeAddress& address, const BoundSocket& bound);

}  // namespace mivak
