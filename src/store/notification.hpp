// The bookkeeping of each message's one native notification: the claim, the deferral while
// the recipient waits, the skip reasons and the recorded outcome.
#pragma once

#include <optional>
#include <string>

#include "error.hpp"
#include "store/mailbox.hpp"
#include "store/notification_callbacks.hpp"
#include "store/records.hpp"
#include "store/sqlite.hpp"

namespace mivak {

// Claims the message for notification at most once, then skips it with a reason or calls
// `notify`, records the outcome and returns the stored message (with its cleanup when it was
// acknowledged meanwhile). A message that cannot be claimed is returned as stored.
Result<Message> begin_native_notification(const Store& store, const std::string& id, const NotifyCallback& notify,
                                          const RemovalCallback& remove_notification);

// Why the notice of the message to this recipient is no longer due, or nothing;
// "notification_message_not_found" when no such message exists.
Result<std::optional<SkipReason>> message_notification_facts(SqliteConnection& connection, const std::string& id,
                                                             const std::string& recipient);

// message_notification_facts on a read-only connection of its own (busy timeout 3000 ms);
// every failure but "notification_message_not_found" is "notification_state_unavailable".
Result<std::optional<SkipReason>> read_notification_state(const std::string& db_path, const std::string& id,
                                                          const std::string& recipient);

// load_message on a connection opened for this call alone.
Result<Message> open_and_load_message(const Store& store, const std::string& id,
                                      const std::optional<std::string>& peer);

}  // namespace mivak
