/*
 * Attaches follow-up guidance to message documents and adds paging to listings. message_guidance
 * reads a message's submission, notification detail and cleanup status to decide whether guidance
 * is needed. It then picks commands by the actor's role: sender of a request, recipient, or
 * neither. message_result applies this to one message and listing_result to each message of a
 * page, and listing_page adds the next-page command. Each offered command is built by
 * recovery_command, so it carries the database path and the actor.
 */
#include "guidance/message_result.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "guidance/recovery.hpp"
#include "store/record_json.hpp"

namespace mivak {

namespace {


// Notification details under which not_submitted is an expected skip rather than a failure that
// needs guidance.
constexpr std::array<std::string_view, 4> kSkipReasons = {
    "pull_only", "acknowledged_before_notification", "returned_by_recipient_wait", "recipient_retired"};

bool is_skip_reason(std::string_view detail) {
    for (auto reason : kSkipReasons)
        if (detail == reason) return true;
    return false;
}

// A member that is a text, or nothing when it is missing or of another type.
std::optional<std::string> text_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Null or absent means none; any other value counts as present.
bool present_member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

// False when the actor is unknown or the member is not a text, so an unnamed actor never matches a
// party.
bool names_party(const std::optional<std::string>& actor, const Json& message, const char* key) {
    auto party = text_member(message, key);
    return actor && party && *actor == *party;
}

// The status text of a notification_cleanup object; nothing if the object or its status text is
// missing.
std::optional<std::string> cleanup_status(const Json& message) {
    auto it = message.find("notification_cleanup");
    if (it == message.end() || !it->is_object()) return std::nullopt;
    return text_member(*it, "status");
}

}  // namespace

void message_guidance(const std::string& db_path, const std::optional<std::string>& actor_name,
                      Json& message) {
    auto status = cleanup_status(message);
    // Cleanup retry is offered only to the message's recipient and only for the pending, unknown
    // or unavailable statuses; a recipient whose status is "pending" qualifies, while the sender
    // of the same message does not.
    bool cleanup_retry = names_party(actor_name, message, "recipient") && status &&
                         (*status == "pending" || *status == "unknown" || *status == "unavailable");
    auto submission = text_member(message, "submission");
    auto detail = text_member(message, "notification_detail");
    bool uncertain = submission == "submission_unknown";
    // A not_submitted message counts as failed only when it carries a detail outside kSkipReasons;
    // with no detail at all it gets no guidance.
    bool failed = submission == "not_submitted" && detail && !is_skip_reason(*detail);
    if (!cleanup_retry && !uncertain && !failed) return;

    std::string id = text_member(message, "id").value_or("");
    auto command = [&](std::vector<std::string> words) { return recovery_command(db_path, actor_name, words); };
    Json recovery = Json::object();
    recovery["show"] = command({"show", id});
    std::string sentence;

    // A message with no in_reply_to is a request; a reply member that is present and not null
    // means it has been answered.
    bool is_request = !present_member(message, "in_reply_to");
    bool has_reply = present_member(message, "reply");
    if (names_party(actor_name, message, "sender") && is_request) {
        if (!has_reply) {
            // The sender of an unanswered request is offered another 45-second wait instead of a
            // resend.
            recovery["wait"] = command({"wait", id, "--seconds", "45"});
            sentence = "Use recovery.wait to wait again on this saved request, or recovery.show to inspect it.";
        } else {
            const Json& reply = message["reply"];
            // A reply that is not an object yields an empty reply ID and is treated below as
            // unacknowledged, so ack_after_reading is still added.
            std::string reply_id = reply.is_object() ? text_member(reply, "id").value_or("") : "";
            recovery["show_reply"] = command({"show", reply_id});
            sentence = "Read the saved answer with recovery.show_reply.";
            if (!(reply.is_object() && present_member(reply, "ack_at"))) {
                recovery["ack_after_reading"] = command({"ack", reply_id});
                sentence += " After reading, use recovery.ack_after_reading.";
            }
        }
    } else if (names_party(actor_name, message, "recipient")) {
        sentence = "Read the message with recovery.show.";
        if (!present_member(message, "ack_at")) {
            recovery["ack_after_reading"] = command({"ack", id});
            sentence += " After reading, use recovery.ack_after_reading.";
        }
        if (is_request && !has_reply) sentence += " Acknowledging a question leaves it open until you reply.";
    } else {
        sentence = "Inspect the saved answer with recovery.show; the recipient can retrieve it from their inbox.";
    }

    // The cleanup retry reuses ack on the same ID, and its sentence follows the role sentence;
    // pending and unavailable get an extra explanation, while unknown gets none.
    if (cleanup_retry) {
        recovery["retry_notification_cleanup"] = command({"ack", id});
        sentence +=
            " Acknowledgment is saved. After submission finishes, use recovery.retry_notification_cleanup to retry "
            "removal.";
        if (*status == "pending")
            sentence +=
                " If the sending process stopped before saving its completion receipt, cleanup can remain pending "
                "indefinitely; mivak cannot reconstruct the missing receipt.";
        else if (*status == "unavailable")
            sentence +=
                " Verify the registered Codex address and native access. If sandbox restrictions prevented cleanup, "
                "use your client's normal approval flow before retrying.";
    }
    // Appended to every guided message, whichever branch ran.
    sentence += " Never repeat an uncertain notification.";
    message["recovery"] = std::move(recovery);
    message["next_action"] = std::move(sentence);
}

Json message_result(const Actor& actor, Json message) {
    message_guidance(actor.db_path, actor.name, message);
    message["actor_source"] = actor.actor_source;
    return message;
}

void listing_page(const std::string& db_path, const std::optional<std::string>& actor_name, Json& listing,
                  ListingKind kind, int64_t limit, bool bodies) {
    auto omitted = listing.find("omitted");
    auto messages = listing.find("messages");
    // A next page is offered only when omitted is a non-zero integer and the last message has an
    // integer seq to continue from.
    if (omitted == listing.end() || !omitted->is_number_integer() || *omitted == 0) return;
    if (messages == listing.end() || !messages->is_array() || messages->empty()) return;
    const Json& last = messages->back();
    if (!last.is_object()) return;
    auto seq = last.find("seq");
    if (seq == last.end() || !seq->is_number_integer()) return;
    std::vector<std::string> words;
    std::string seq_text = seq->dump();
    // Inbox pages move forward after the last seq and sent pages move backward before it; only
    // sent carries --bodies. For example, limit 20 and a last seq of 57 give "inbox --limit 20
    // --after-seq 57".
    if (kind == ListingKind::inbox) {
        words = {"inbox", "--limit", std::to_string(limit), "--after-seq", seq_text};
    } else {
        words = {"sent", "--limit", std::to_string(limit), "--before-seq", seq_text};
        if (bodies) words.push_back("--bodies");
    }
    listing["next_page"] = recovery_command(db_path, actor_name, words);
}

Result<Json> listing_result(const Actor& actor, MessagePage page, ListingKind kind, int64_t limit, bool bodies) {
    Json listing;
    try {
        // Serialisation errors of the page become invalid_json instead of escaping as exceptions.
        listing = list_summary_json(std::move(page));
    } catch (const nlohmann::json::exception&) {
        return CodedError::code("invalid_json");
    }
    auto messages = listing.find("messages");
    if (messages != listing.end() && messages->is_array())
        for (auto& message : *messages)
            if (message.is_object()) message_guidance(actor.db_path, actor.name, message);
    listing_page(actor.db_path, actor.name, listing, kind, limit, bodies);
    listing["actor_source"] = actor.actor_source;
    return listing;
}

}  // namespace mivak
