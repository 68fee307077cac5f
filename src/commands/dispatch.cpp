/*
 * Sends each parsed mailbox command to its handler by visiting the command variant, and builds
 * CommandFacts from the same variant for the error and interrupted documents. Message commands
 * first work out the acting peer, which opens the mailbox and fills the context. Send and reply go
 * to the write turn; peer subcommands go to their own dispatcher. Single-message commands share
 * one output path, which encodes the row and wraps it with message_result. Listings build a page
 * request from the flags and go through listing_result.
 */
#include "commands/dispatch.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "commands/actor.hpp"
#include "commands/overloaded.hpp"
#include "commands/peer/peer_commands.hpp"
#include "commands/watch.hpp"
#include "guidance/message_result.hpp"
#include "paths.hpp"
#include "store/acknowledgement.hpp"
#include "store/listings.hpp"
#include "store/mailbox.hpp"
#include "store/messages.hpp"
#include "store/record_json.hpp"
#include "store/waits.hpp"
#include "text.hpp"
#include "write_turn/write_turn.hpp"

namespace mivak {

namespace {

// A row that cannot be encoded becomes the invalid_json code instead of an escaping exception. On
// success the exit status is always 0.
Result<CommandOutput> message_output(const Actor& actor, const Message& message) {
    Json document;
    try {
        document = message_row_json(message);
    } catch (const nlohmann::json::exception&) {
        return CodedError::code("invalid_json");
    }
    return CommandOutput{message_result(actor, std::move(document)), 0};
}

Result<CommandOutput> run_migrate(CommandContext& context) {
    // Only opens the existing mailbox, without creating it, and returns any failure unchanged. The
    // document reports a fixed schema_version and the resolved path converted to valid UTF-8.
    MIVAK_TRY_STATUS(open_mailbox(context.db_path, false));
    Json document = Json::object();
    document["status"] = "ready";
    document["schema_version"] = 3;
    document["resolved_path"] = to_valid_utf8(resolve_path(context.db_path).native());
    return CommandOutput{std::move(document), 0};
}

Result<CommandOutput> run_wait(const cli::Wait& wait, CommandContext& context) {
    // The range is checked before the actor is worked out, so bad input never touches the mailbox.
    // For example, 45 and 0 pass, while 45.5, -0.1, NaN and infinity fail.
    if (!std::isfinite(wait.seconds) || wait.seconds < 0 || wait.seconds > 45)
        return CodedError::code("wait_seconds_must_be_between_0_and_45");
    MIVAK_TRY(Actor actor, resolve_actor(context));
    MIVAK_TRY(Message message, wait_for_answer(actor.store, wait.message_id, actor.name, wait.seconds));
    return message_output(actor, message);
}

Result<CommandOutput> run_show(const cli::Show& show, CommandContext& context) {
    MIVAK_TRY(Actor actor, resolve_actor(context));
    MIVAK_TRY(auto connection, open_connection(actor.store));
    MIVAK_TRY(Message message, load_message(connection, show.message_id, actor.name));
    return message_output(actor, message);
}

Result<CommandOutput> run_ack(const cli::Ack& ack, CommandContext& context) {
    MIVAK_TRY(Actor actor, resolve_actor(context));
    MIVAK_TRY(Message message,
              acknowledge_message(actor.store, ack.message_id, actor.name, remove_notification_callback));
    return message_output(actor, message);
}

Result<CommandOutput> run_inbox(const cli::Inbox& inbox, CommandContext& context) {
    MIVAK_TRY(Actor actor, resolve_actor(context));
    // Inbox pages with --after-seq and sent pages with --before-seq; the leading flag differs to
    // match, and watch uses false with a cursor set to the last seq seen.
    MIVAK_TRY(PageRequest page, read_page_request(false, inbox.limit, inbox.after_seq));
    MIVAK_TRY(MessagePage listing, list_messages(actor.store, actor.name, kInboxSelection, page));
    MIVAK_TRY(Json document, listing_result(actor, std::move(listing), ListingKind::inbox, page.limit, false));
    return CommandOutput{std::move(document), 0};
}

Result<CommandOutput> run_sent(const cli::Sent& sent, CommandContext& context) {
    MIVAK_TRY(Actor actor, resolve_actor(context));
    MIVAK_TRY(PageRequest page, read_page_request(true, sent.limit, sent.before_seq));
    // The bodies flag decides whether bodies are listed, and it is passed on so listing_result
    // treats them the same way.
    MIVAK_TRY(MessagePage listing, list_sent_messages(actor.store, actor.name, page.limit, page.cursor, sent.bodies));
    MIVAK_TRY(Json document, listing_result(actor, std::move(listing), ListingKind::sent, page.limit, sent.bodies));
    return CommandOutput{std::move(document), 0};
}

Result<CommandOutput> run_watch(CommandContext& context) {
    MIVAK_TRY(Actor actor, resolve_actor(context));
    // watch_inbox only ever returns an error, so this command never produces a CommandOutput.
    return watch_inbox(actor);
}

}  // namespace

Result<CommandOutput> run_mailbox_command(const cli::MailboxCommand& command, CommandContext& context) {
    return std::visit(
        Overloaded{
            [&](const cli::PeerCommand& peer) { return run_peer_command(peer, context); },
            [&](const cli::Migrate&) { return run_migrate(context); },
            [&](const cli::Send& send) {
                // Send passes its wait seconds and caller-given id on to the write turn.
                return write_turn(context, RequestTarget{send.recipient, send.id}, send.source, send.no_notify,
                                  send.wait);
            },
            [&](const cli::Reply& reply) {
                // Reply never waits: its wait time is fixed at 0.0.
                return write_turn(context, ReplyTarget{reply.message_id}, reply.source, reply.no_notify, 0.0);
            },
            [&](const cli::Wait& wait) { return run_wait(wait, context); },
            [&](const cli::Show& show) { return run_show(show, context); },
            [&](const cli::Ack& ack) { return run_ack(ack, context); },
            [&](const cli::Inbox& inbox) { return run_inbox(inbox, context); },
            [&](const cli::Watch&) { return run_watch(context); },
            [&](const cli::Sent& sent) { return run_sent(sent, context); },
        },
        command);
}

// Reads only fields of the parsed command and opens no mailbox, so the facts exist even when the
// command fails early.
CommandFacts command_facts(const cli::MailboxCommand& command) {
    CommandFacts facts;
    std::visit(Overloaded{
                   [&](const cli::PeerCommand& peer) { facts = peer_command_facts(peer); },
                   [&](const cli::Migrate&) { facts.name = CommandName::migrate; },
                   [&](const cli::Send& send) {
                       facts.name = CommandName::send;
                       facts.message_id = send.id;
                       facts.recipient = send.recipient;
                   },
                   [&](const cli::Reply& reply) {
                       facts.name = CommandName::reply;
                       facts.message_id = reply.message_id;
                   },
                   [&](const cli::Wait& wait) {
                       facts.name = CommandName::wait;
                       facts.message_id = wait.message_id;
                   },
                   [&](const cli::Show& show) {
                       facts.name = CommandName::show;
                       facts.message_id = show.message_id;
                   },
                   [&](const cli::Ack& ack) {
                       facts.name = CommandName::ack;
                       facts.message_id = ack.message_id;
                   },
                   [&](const cli::Inbox&) { facts.name = CommandName::inbox; },
                   [&](const cli::Watch&) { facts.name = CommandName::watch; },
                   [&](const cli::Sent&) { facts.name = CommandName::sent; },
               },
               command);
    return facts;
}

}  // namespace mivak
