/*
 * Routes a mailbox peer to its harness adapter and turns each reason not to act into a coded value
 * instead of a failure. native_target resolves a peer's harness text, session ID and workspace
 * into an adapter and address. notify_recipient, remove_notification and check_peer_presence each
 * call it first. Pull peers never reach an adapter. A notice carries a callback that rereads the
 * mailbox whenever the adapter asks, and a notice is withdrawn only for a message its own
 * recipient has acknowledged.
 */
#include "adapters/delivery.hpp"

#include <nlohmann/json.hpp>

#include "commands/notification_text.hpp"
#include "store/notification.hpp"

namespace mivak {

namespace {

// Shown as the detail of a pull peer's presence evidence, because a pull peer has no adapter that
// could be asked.
constexpr const char* kNoPresenceCheck = "No native presence check; recipient must poll inbox.";

Cleanup cleanup_of(CleanupStatus status, std::string detail) { return Cleanup{status, std::move(detail), std::nullopt}; }

}  // namespace

// Compares against each adapter's own harness text with an exact match, so any other spelling,
// including a differently cased one, gives nothing.
std::optional<HarnessKind> harness_kind(std::string_view harness) {
    for (HarnessKind kind : {HarnessKind::codex, HarnessKind::claude, HarnessKind::opencode})
        if (harness == harness_text(kind)) return kind;
    return std::nullopt;
}

Result<NativeTarget> native_target(const Peer& peer) {
    // Pull is tested first, so a pull peer reports pull_only even when its harness text or its
    // address is also unusable.
    if (peer.delivery == Delivery::pull) return CodedError::code("pull_only");
    auto kind = harness_kind(peer.harness);
    if (!kind) return CodedError::code("adapter_unavailable");
    if (!peer.session_id || !peer.workspace) return CodedError::code("invalid_native_address");
    return NativeTarget{harness_adapter(*kind), NativeAddress{*peer.session_id, *peer.workspace, peer.socket, peer.url},
                        peer.name};
}

NotificationStateCheck notification_state_callback(std::string db_path, const Row& message, const Peer& recipient) {
    // The capture copies the path, the message ID and the recipient name, so the callback stays
    // usable after `message` and `recipient` are gone.
    return [db_path = std::move(db_path), id = message.id, name = recipient.name] {
        return read_notification_state(db_path, id, name);
    };
}

NotificationOutcome notify_recipient(const Peer& recipient, const Message& message, const std::string& db_path) {
    std::string text = notification_text(recipient, message.row.id, db_path);
    auto target = native_target(recipient);
    // A peer with no native target gives an outcome that was not submitted and carries the
    // failure's code, such as pull_only, rather than an error.
    if (!target.ok()) return outcome_not_submitted(owned_error_code(target.error()));
    return target->adapter.deliver(target->address, message.row, text,
                                   notification_state_callback(db_path, message.row, recipient));
}

Cleanup remove_notification(const Peer& recipient, const Message& message) {
    // Tested before native_target so that a pull peer counts as skipped; through native_target it
    // would come out as unsupported with pull_only.
    if (recipient.delivery == Delivery::pull) return cleanup_of(CleanupStatus::skipped, "pull_only");
    auto target = native_target(recipient);
    if (!target.ok()) return cleanup_of(CleanupStatus::unsupported, owned_error_code(target.error()));
    // Withdrawal needs both an acknowledgement time and this peer being the message's recipient;
    // any other peer is skipped.
    if (!message.row.ack_at || message.row.recipient != recipient.name)
        return cleanup_of(CleanupStatus::skipped, "message_not_acknowledged_by_recipient");
    return target->adapter.withdraw_notification(target->address, message.row);
}

Result<Json> check_peer_presence(const Peer& peer) {
    if (peer.delivery == Delivery::pull) {
        Json evidence = Json::object();
        evidence["name"] = peer.name;
        evidence["harness"] = peer.harness;
        evidence["delivery"] = "pull";
        evidence["status"] = "pull_only";
        evidence["detail"] = kNoPresenceCheck;
        return evidence;
    }
    // A failing target passes its coded error up unchanged, while an adapter failure below is
    // rewrapped as an owned code.
    MIVAK_TRY(NativeTarget target, native_target(peer));
    auto evidence = target.adapter.check_presence(target.address);
    if (!evidence.ok()) return CodedError::owned_code(owned_error_code(evidence.error()));
    return std::move(*evidence);
}

}  // namespace mivak
