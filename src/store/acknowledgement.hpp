// Acknowledging a message and withdrawing its queued notice.
#pragma once

#include <string>

#include "error.hpp"
#include "store/mailbox.hpp"
#include "store/notification_callbacks.hpp"
#include "store/records.hpp"

namespace mivak {

// Records the first acknowledgement by the recipient ("only_recipient_can_ack" otherwise) and
// returns the message with its notification_cleanup.
Result<Message> acknowledge_message(const Store& store, const std::string& id, const std::string& actor,
                                    const RemovalCallback& remove_notification);

// For an acknowledged message, sets notification_cleanup from the removal callback, or to
// status "unknown" when the recipient cannot be read; an unacknowledged message is unchanged.
Message clean_up_notification(const Store& store, Message message, const RemovalCallback& remove_notification);

// A Code error unchanged; any other error becomes "notification_state_unavailable".
CodedError notification_state_error(const CodedError& error);

}  // namespace mivak
