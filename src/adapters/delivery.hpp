// What the rest of the program calls instead of a harness adapter: the native target
// of a peer, delivery of one notice, withdrawal of a queued notice and presence.
#pragma once

#include <string>

#include "adapters/harness_adapter.hpp"
#include "error.hpp"
#include "json_types.hpp"
#include "store/records.hpp"

namespace mivak {

// A peer's adapter with its native address.
struct NativeTarget {
    const HarnessAdapter* adapter;
    NativeAddress address;
    std::string name;
};

// Fails with "pull_only", "adapter_unavailable" or "invalid_native_address".
Result<NativeTarget> native_target(const Peer& peer);

// Delivers the notice of a saved message to its recipient; never fails.
NotificationOutcome notify_recipient(const Peer& recipient, const Message& message, const std::string& db_path);

// Withdraws the queued notice of an acknowledged message; never fails.
Cleanup remove_notification(const Peer& recipient, const Message& message);

// The evidence of peer check: a fixed object for a pull peer, else the adapter's.
Result<Json> check_peer_presence(const Peer& peer);

}  // namespace mivak
