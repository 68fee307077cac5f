/*
 * Acknowledges a message and then withdraws its queued notification. acknowledge_message writes
 * ack_at on one connection and closes it, reloads the message on a fresh connection, and passes it
 * to clean_up_notification. That function looks up the recipient's peer record and lets the
 * caller's removal callback report the cleanup result.
 */
#include "store/acknowledgement.hpp"

#include "clock.hpp"
#include "store/messages.hpp"
#include "store/peers.hpp"

namespace mivak {

Result<Message> acknowledge_message(const Store& store, const std::string& id, const std::string& actor,
                                    const RemovalCallback& remove_notification) {
    std::int64_t changed = 0;
    {
        MIVAK_TRY(SqliteConnection connection, open_connection(store));
        // COALESCE keeps the first acknowledgement time, so a repeated acknowledgement still
        // matches the row and succeeds without moving ack_at.
        MIVAK_TRY(changed, execute_statement(connection,
                                             "UPDATE messages SET ack_at=COALESCE(ack_at, ?)\n"
                                             "                WHERE id=? AND recipient=?",
                                             {now_seconds(), id, actor}));
    }
    // An unknown id and a non-recipient actor both match no row and get this one code.
    if (changed == 0) return CodedError::code("only_recipient_can_ack");
    Message message;
    {
        MIVAK_TRY(SqliteConnection connection, open_connection(store));
        MIVAK_TRY(message, load_message(connection, id, actor));
    }
    return clean_up_notification(store, std::move(message), remove_notification);
}

Message clean_up_notification(const Store& store, Message message, const RemovalCallback& remove_notification) {
    if (!message.row.ack_at) return message;
    auto recipient = open_and_load_peer(store, message.row.recipient);
    if (recipient.ok()) {
        message.notification_cleanup = remove_notification(*recipient, message);
    } else {
        // A coded error from loading the peer is kept as the reason; any other becomes
        // notification_state_unavailable.
        message.notification_cleanup =
            Cleanup{CleanupStatus::unknown, owned_error_code(notification_state_error(recipient.error())), std::nullopt};
    }
    return message;
}

CodedError notification_state_error(const CodedError& error) {
    if (error.kind() == CodedError::Kind::Code) return error;
    return CodedError::code("notification_state_unavailable");
}

}  // namespace mivak
