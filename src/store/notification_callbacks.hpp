// The callbacks through which the store hands a message to the harness adapters. Both are
// called on the calling thread with no mailbox connection open, and neither can fail.
#pragma once

#include <functional>

#include "store/records.hpp"

namespace mivak {

// Delivers the notice of a claimed message to its recipient.
using NotifyCallback = std::function<NotificationOutcome(const Peer& recipient, const Message& message)>;

// Withdraws a queued notice of an acknowledged message.
using RemovalCallback = std::function<Cleanup(const Peer& recipient, const Message& message)>;

}  // namespace mivak
