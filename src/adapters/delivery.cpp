#include "adapters/delivery.hpp"

#include <nlohmann/json.hpp>

#include "commands/notification_text.hpp"
#include "store/notification.hpp"

namespace mivak {

namespace {

const HarnessAdapter* adapter_for(const std::string& harness) {
    for (const HarnessAdapter* adapter : harness_adapters())
        if (adapter->harness() == harness) return adapter;
    return nullptr;
}

}  // namespace

Result<NativeTarget> native_target(const Peer& peer) {
    if (peer.delivery == Delivery::pull) return CodedError::code("pull_only");
    const HarnessAdapter* adapter = adapter_for(peer.harness);
    if (adapter == nullptr) return CodedError::code("adapter_unavailable");
    if (!peer.session_id || !peer.workspace) return CodedError::code("invalid_native_address");
    return NativeTarget{adapter, NativeAddress{*peer.session_id, *peer.workspace, peer.socket, peer.url}, peer.name};
}

NotificationOutcome notify_recipient(const Peer& recipient, const Message& message, const std::string& db_path) {
    std::string text = notification_text(recipient, message.row.id, db_path);
    auto target = native_target(recipient);
    if (!target.ok()) return outcome_not_submitted(owned_error_code(target.error()));
    NotificationStateCheck state_check = [db_path, id = message.row.id, name = recipient.name] {
        return read_notification_state(db_path, id, name);
    };
    return target->adapter->deliver(target->address, message.row, text, state_check);
}

Cleanup remove_notification(const Peer& recipient, const Message& message) {
    if (recipient.delivery == Delivery::pull) return Cleanup{CleanupStatus::skipped, "pull_only", std::nullopt};
    auto target = native_target(recipient);
    if (!target.ok()) return Cleanup{CleanupStatus::unsupported, owned_error_code(target.error()), std::nullopt};
    if (!message.row.ack_at || message.row.recipient != recipient.name)
        return Cleanup{CleanupStatus::skipped, "message_not_acknowledged_by_recipient", std::nullopt};
    return target->adapter->withdraw_notification(target->address, message.row);
}

Result<Json> check_peer_presence(const Peer& peer) {
    if (peer.delivery == Delivery::pull) {
        Json evidence = Json::object();
        evidence["name"] = peer.name;
        evidence["harness"] = peer.harness;
        evidence["delivery"] = "pull";
        evidence["status"] = "pull_only";
        evidence["detail"] = "No native presence check; recipient must poll inbox.";
        return evidence;
    }
    MIVAK_TRY(NativeTarget target, native_target(peer));
    auto evidence = target.adapter->check_presence(target.address);
    if (!evidence.ok()) return CodedError::owned_code(owned_error_code(evidence.error()));
    return std::move(*evidence);
}

}  // namespace mivak
