// The glue between the mailbox and the harness adapters: it picks a native peer's adapter and
// address, delivers the notice of a saved message, withdraws it after an acknowledgement and
// gathers the evidence of `peer check`. Delivery and withdrawal never fail: every reason for not
// delivering becomes an outcome or a cleanup.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "adapters/harness_adapter.hpp"
#include "error.hpp"
#include "json_types.hpp"
#include "store/records.hpp"

namespace mivak {

// The harness kind of a harness text: exactly "codex", "claude" or "opencode".
std::optional<HarnessKind> harness_kind(std::string_view harness);

// A native peer's adapter and saved address.
struct NativeTarget {
    const HarnessAdapter& adapter;
    NativeAddress address;
    std::string name;
};

// Fails with "pull_only", "adapter_unavailable" (an unknown harness text) or
// "invalid_native_address" (no session ID or no workspace).
Result<NativeTarget> native_target(const Peer& peer);

// The state check handed to an adapter's deliver: reads the message's notification state in the
// mailbox at `db_path` afresh on every call.
NotificationStateCheck notification_state_callback(std::string db_path, const Row& message, const Peer& recipient);

// Delivers the notice of `message` to the recipient's session, for the mailbox at `db_path`.
NotificationOutcome notify_recipient(const Peer& recipient, const Message& message, const std::string& db_path);

// Withdraws a queued notice of a message its recipient acknowledged.
Cleanup remove_notification(const Peer& recipient, const Message& message);

// The presence evidence of a registered peer; an adapter's failure is reported by its code.
Result<Json> check_peer_presence(const Peer& peer);

}  // namespace mivak
