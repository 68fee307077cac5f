// Withdrawing the queued notice of an acknowledged message from a Codex thread.
#pragma once

#include "adapters/harness_adapter.hpp"
#include "store/records.hpp"

namespace mivak {

// Removes the queued item named by the message's saved receipt with "thread/queue/delete",
// through the peer's app-server socket or a private stdio app-server. Never fails: every
// failure is a cleanup ("pending", "skipped", "unavailable", "unknown"; "removed" or "absent").
Cleanup withdraw_codex_notification(const NativeAddress& address, const Row& message);

}  // namespace mivak
