/*
 * Builds the document for a mailbox command stopped by SIGINT: the canonical message ID if one is
 * known, recovery command lines for the database and actor, and a next action that forbids
 * resending, with exit status 130.
 */
#include "guidance/interrupted_document.hpp"

#include "guidance/recovery.hpp"
#include "uuid.hpp"

namespace mivak {

namespace {

std::optional<std::string> known_message_id(const CommandFacts& command, const CommandContext& context) {
    // The ID this command saved, held in the context, wins over the ID the command was given; an
    // ID that parse_uuid rejects is reported as null rather than echoed.
    std::optional<std::string> id = context.message_id ? context.message_id : command.message_id;
    if (!id) return std::nullopt;
    auto canonical = parse_uuid(*id);
    if (!canonical.ok()) return std::nullopt;
    return *canonical;
}

}  // namespace

CommandOutput interrupted_result(const CommandFacts& command, const CommandContext& context) {
    auto id = known_message_id(command, context);
    bool actor_loaded = context.peer.has_value();
    const auto& db = context.db_path;
    const auto& actor = context.actor_name;

    Json recovery = Json::object();
    recovery["peers"] = recovery_command(db, std::nullopt, {"peer", "list"});
    bool cleanup_retry = false;
    // Actor-scoped commands are offered only when the actor's peer was loaded; otherwise only the
    // peer list is offered, and it is written without --as.
    if (actor_loaded) {
        recovery["sent"] = recovery_command(db, actor, {"sent"});
        recovery["inbox"] = recovery_command(db, actor, {"inbox"});
        if (id) {
            recovery["show"] = recovery_command(db, actor, {"show", *id});
            if (command.name == CommandName::ack) {
                recovery["retry_notification_cleanup"] = recovery_command(db, actor, {"ack", *id});
                cleanup_retry = true;
            }
        }
    }
    std::string next_action =
        "Use the listed recovery commands to inspect the known ID or find saved messages. Do not resend.";
    if (cleanup_retry)
        next_action += " Use recovery.retry_notification_cleanup to finish acknowledgment and queue cleanup.";

    Json document = Json::object();
    document["state"] = "interrupted";
    document["message_id"] = id ? Json(*id) : Json(nullptr);
    document["recovery"] = std::move(recovery);
    // "saved" only when this command recorded an ID itself; an ID taken only from the command's
    // arguments leaves persistence unknown.
    document["persistence"] = context.message_id ? "saved" : "unknown";
    document["next_action"] = std::move(next_action);
    if (context.actor_source) document["actor_source"] = *context.actor_source;
    return CommandOutput{std::move(document), 130};
}

}  // namespace mivak
