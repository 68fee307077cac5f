/*
 * Defines the ten mailbox commands and reads their matches into MailboxCommand records. Each
 * builder in the anonymous namespace returns one CommandDef; build_mailbox_commands appends them
 * in a fixed order, and read_mailbox_commands dispatches on the chosen name to the matching
 * reader. The helpers limit, cursor and seconds give the shared options the same value names,
 * types and defaults wherever they appear. build_message_source_args adds the --message and
 * --message-file pair, of which at most one may be given, for send and reply. peer is delegated to
 * build_peer_commands and read_peer_commands.
 */
#include "cli/mailbox_args.hpp"

#include <utility>

#include "error.hpp"

namespace mivak::cli {

namespace {

// These texts are shared so that send and reply, show and ack, and inbox and sent describe the
// same option in the same words.
const char* const limit_help = "Return at most N messages, 1–500.";
const char* const no_notify_help = "Save for inbox polling without notifying the client.";
const char* const message_id_help = "Message UUID from inbox, sent or another command's result.";

// integer_text keeps the value as text and sets no range here; 1–500 appears only in the help
// text. allow_negative_numbers lets "--limit -1" be taken as a value rather than an option, and
// the default of 20 keeps limit present even when omitted.
ArgDef limit() {
    return option("limit", limit_help)
        .value_name("N")
        .of_type(ValueType::integer_text)
        .allow_negative_numbers()
        .default_to("20");
}

// No default, so a cursor can be absent; its readers use text() rather than a required reader.
ArgDef cursor(std::string id, std::string help) {
    return option(std::move(id), std::move(help))
        .value_name("SEQ")
        .of_type(ValueType::integer_text)
        .allow_negative_numbers();
}

// The float64 value is checked only for its form; the 0–45 range appears only in the help text,
// since in_range covers the integer types. The default is per caller: send uses 0, wait uses 45.
ArgDef seconds(std::string id, std::string help, std::string default_value) {
    return option(std::move(id), std::move(help))
        .value_name("SECONDS")
        .of_type(ValueType::float64)
        .allow_negative_numbers()
        .default_to(std::move(default_value));
}

// peer takes its subcommands from build_peer_commands and requires one of them.
CommandDef build_peer() {
    return build_peer_commands(CommandDef("peer"))
        .requires_subcommand()
        .with_about("Discover, register, check and retire session addresses.")
        .with_long_about("Discover sessions and manage registered addresses. These commands do not message peers.")
        .with_after_help(join_lines({
            "Start with mivak peer discover, then mivak peer add --help.",
            "After registering: mivak peer check NAME",
            "When a session is no longer used: mivak peer retire NAME",
            "Use the same --db PATH before peer for both sessions.",
        }));
}

// migrate has no arguments and is read as an empty Migrate record.
CommandDef build_migrate() {
    return CommandDef("migrate")
        .with_about("Prepare this mailbox without another operation.")
        .with_long_about(
            "Ordinary mailbox commands automatically back up and upgrade schema 1/2 on first use. This optional "
            "command runs the same preparation on the database selected by --db, MIVAK_DB or the default "
            "location. Verified backups are kept in PATH.backups. Older binaries reject schema 3. A failed "
            "migration rolls back; no automatic downgrade or backup restoration is performed.");
}

// The group "Send" has no members. The recipient is a required positional, while --id is optional
// and read with text().
CommandDef build_send() {
    CommandDef send = CommandDef("send")
                          .group("Send", {})
                          .arg(positional("recipient", "Registered recipient peer name.").is_required())
                          .arg(option("id",
                                      "Caller-generated UUID, saved before sending. An identical retry returns the "
                                      "saved request without another notification."));
    // Options are listed in the order they were added: id, message, message_file, no_notify, then
    // wait.
    return build_message_source_args(std::move(send))
        .arg(flag("no_notify", no_notify_help))
        .arg(seconds("wait",
                     "Wait 0–45 seconds for an answer. An answer recorded by this wait before the final "
                     "notification check skips that notice. It does not resend.",
                     "0"))
        .with_about("Save a request and attempt one notification.")
        .with_long_about(
            "Save a request before attempting one notification. After uncertain delivery, recover with show, wait "
            "or sent; do not send it again under a new ID.")
        .with_after_help(join_lines({
            "Example, after both peers are registered:",
            "  mivak --as alice send bob --message 'Please check this.' --wait 45",
            "Save id as REQUEST_ID. If reply is present, read reply.body and ack reply.id.",
            "Otherwise continue with mivak --as alice wait REQUEST_ID.",
        }));
}

// The value name REQUEST_ID replaces the derived MESSAGE_ID in usage and help, while the id stays
// message_id for reading.
CommandDef build_reply() {
    CommandDef reply =
        CommandDef("reply")
            .group("Reply", {})
            .arg(positional("message_id", "Incoming request UUID from inbox or show.").value_name("REQUEST_ID").is_required());
    return build_message_source_args(std::move(reply))
        .arg(flag("no_notify", no_notify_help))
        .with_about("Save an answer to an exact request.")
        .with_long_about(
            "Answer the exact incoming request. An identical retry returns the saved answer without another "
            "notification.")
        .with_after_help(join_lines({
            "Example: mivak --as bob reply REQUEST_ID --message 'Checked.'",
            "The saved answer has its own id; the original sender acknowledges that answer.",
        }));
}

// message_id is required, and seconds defaults to 45, so both are present after a successful
// parse.
CommandDef build_wait() {
    return CommandDef("wait")
        .group("Wait", {"message_id", "seconds"})
        .arg(positional("message_id", "Outgoing request UUID from send, sent or show.")
                 .value_name("REQUEST_ID")
                 .is_required())
        .arg(seconds("seconds", "Wait 0–45 seconds; 0 checks once.", "45"))
        .with_about("Wait for an answer to a saved request.")
        .with_long_about(
            "Poll a saved outgoing request for its answer. Record the answer before returning it; a notification "
            "that sees this record at its final check is skipped. An already accepted notice may still arrive. "
            "Safe to resume after timeout or interruption; does not resend or acknowledge.")
        .with_after_help(join_lines({
            "Example: mivak --as alice wait REQUEST_ID --seconds 45",
            "On timeout, use this same request ID again. If reply is present, read",
            "reply.body, then run mivak --as alice ack REPLY_ID using reply.id.",
        }));
}

CommandDef build_show() {
    return CommandDef("show")
        .group("Show", {"message_id"})
        .arg(positional("message_id", message_id_help).is_required())
        .with_about("Read a saved message and its correlated answer without acknowledging.")
        .with_after_help(join_lines({
            "Example: mivak --as alice show MESSAGE_ID",
            "Only the sender or recipient can show a message. ack_at is its read mark;",
            "reply is the correlated answer, with its own id and ack_at.",
        }));
}

CommandDef build_ack() {
    return CommandDef("ack")
        .group("Ack", {"message_id"})
        .arg(positional("message_id", message_id_help).is_required())
        .with_about("Record that you read an incoming message. A question stays open until answered.")
        .with_after_help(join_lines({
            "Example: mivak --as alice ack REPLY_ID",
            "For an answer returned by wait, use reply.id, not the outgoing request's id.",
            "Repeated ack is safe. Read notification_cleanup separately: ack may succeed",
            "while cleanup fails. Use recovery.retry_notification_cleanup when returned.",
            "Claude/OpenCode do not support withdrawing an already queued notice.",
        }));
}

// The limit defaults to 20; after_seq has no default.
CommandDef build_inbox() {
    return CommandDef("inbox")
        .group("Inbox", {"limit", "after_seq"})
        .arg(limit())
        .arg(cursor("after_seq", "Continue with messages newer than this seq; next_page supplies it."))
        .with_about("List incoming work that remains open.")
        .with_long_about(
            "Read incoming unanswered questions and unacknowledged answers, oldest first. Reading changes no "
            "acknowledgments.")
        .with_after_help(join_lines({
            "Example: mivak --as bob inbox",
            "Read messages[].body, then ack that message's id. Reply to a question",
            "using the same id; acknowledging alone leaves the question open.",
            "When omitted is above 0, run next_page for newer messages.",
        }));
}

// watch has no arguments and is read as an empty Watch record.
CommandDef build_watch() {
    return CommandDef("watch")
        .with_about("Stream incoming message notices as JSON lines until interrupted.")
        .with_long_about(
            "Emit ready, then a message event for each open inbox item. Polls locally without model calls. Reading "
            "changes no acknowledgments or delivery receipts.")
        .with_after_help(join_lines({
            "Example: mivak --as bob watch",
            "Use for a harness extension that queues notices into its current session.",
            "Each event contains an id and notification text, not the peer's message body.",
            "Open messages appear once per watcher; restarting replays unfinished work.",
            "Always show the current message before acting. Run one receiver per peer.",
        }));
}

// Mirrors inbox with before_seq as the cursor, plus the bodies flag.
CommandDef build_sent() {
    return CommandDef("sent")
        .group("Sent", {"limit", "before_seq", "bodies"})
        .arg(limit())
        .arg(cursor("before_seq", "Continue with messages older than this seq; next_page supplies it."))
        .arg(flag("bodies", "Return full message and answer texts."))
        .with_about("List outgoing messages and recover their IDs.")
        .with_long_about(
            "Recover outgoing IDs after interruption, including messages with uncertain notifications, newest "
            "first. Does not resend.")
        .with_after_help(join_lines({
            "Example: mivak --as alice sent",
            "Use a saved request's id with show or wait. Inspect reply for its answer.",
            "Texts are summarized as body_bytes and body_preview, the first nonblank line",
            "up to 120 characters; show or --bodies returns them in full.",
            "When omitted is above 0, run next_page for older messages.",
            "A saved message with an uncertain notification must not be resent.",
        }));
}

// required_text and required_flag read the positional and flag, and required_float reads wait,
// whose default of 0 keeps it present when omitted.
Parsed<MailboxCommand> read_send(const Matches& send) {
    Send record;
    MIVAK_TRY(record.recipient, required_text(send, "recipient"));
    record.id = send.text("id");
    // Cannot fail: whichever of --message and --message-file was given is recorded, and an absent
    // one stays empty.
    record.source = read_message_source_args(send);
    MIVAK_TRY(record.no_notify, required_flag(send, "no_notify"));
    MIVAK_TRY(record.wait, required_float(send, "wait"));
    return MailboxCommand(std::move(record));
}

Parsed<MailboxCommand> read_reply(const Matches& reply) {
    Reply record;
    MIVAK_TRY(record.message_id, required_text(reply, "message_id"));
    // Same message source reading as send; reply has no id or wait options.
    record.source = read_message_source_args(reply);
    MIVAK_TRY(record.no_notify, required_flag(reply, "no_notify"));
    return MailboxCommand(std::move(record));
}

Parsed<MailboxCommand> read_wait(const Matches& wait) {
    Wait record;
    MIVAK_TRY(record.message_id, required_text(wait, "message_id"));
    // Defaults to 45 seconds when --seconds is omitted.
    MIVAK_TRY(record.seconds, required_float(wait, "seconds"));
    return MailboxCommand(std::move(record));
}

Parsed<MailboxCommand> read_inbox(const Matches& inbox) {
    Inbox record;
    // The limit stays text here; its default keeps required_text from failing when --limit is
    // omitted.
    MIVAK_TRY(record.limit, required_text(inbox, "limit"));
    record.after_seq = inbox.text("after_seq");
    return MailboxCommand(std::move(record));
}

Parsed<MailboxCommand> read_sent(const Matches& sent) {
    Sent record;
    MIVAK_TRY(record.limit, required_text(sent, "limit"));
    record.before_seq = sent.text("before_seq");
    // The flag is read with required_flag, in the same way as no_notify.
    MIVAK_TRY(record.bodies, required_flag(sent, "bodies"));
    return MailboxCommand(std::move(record));
}

}  // namespace

// The group id exclusive_0 admits at most one of message and message_file, and neither is required
// by the group.
CommandDef build_message_source_args(CommandDef command) {
    return std::move(command)
        .exclusive_group("exclusive_0", {"message", "message_file"})
        .arg(option("message", "Nonblank message body, at most 32,000 UTF-8 bytes."))
        .arg(option("message_file", "Read the same message body from a local text file.").value_name("PATH"));
}

// Both fields come straight from text(), so either may be empty.
MessageSource read_message_source_args(const Matches& command) {
    return MessageSource{command.text("message"), command.text("message_file")};
}

// This order is the order the Commands section lists them in.
CommandDef build_mailbox_commands(CommandDef command) {
    return std::move(command)
        .subcommand(build_peer())
        .subcommand(build_migrate())
        .subcommand(build_send())
        .subcommand(build_reply())
        .subcommand(build_wait())
        .subcommand(build_show())
        .subcommand(build_ack())
        .subcommand(build_inbox())
        .subcommand(build_watch())
        .subcommand(build_sent());
}

// Receives the matches of the command that holds the mailbox commands, such as the root, and looks
// up the chosen name itself.
Parsed<MailboxCommand> read_mailbox_commands(const Matches& root) {
    const std::string* name = root.subcommand_name();
    if (!name) return missing_subcommand_error();
    // As in read_commands, this assumes that the matches exist whenever a name does.
    const Matches& sub = *root.subcommand_matches();
    if (*name == "peer") {
        MIVAK_TRY(PeerCommand peer, read_peer_commands(sub));
        return MailboxCommand(std::move(peer));
    }
    if (*name == "migrate") return MailboxCommand(Migrate{});
    if (*name == "send") return read_send(sub);
    if (*name == "reply") return read_reply(sub);
    if (*name == "wait") return read_wait(sub);
    // show and ack read the same required message_id and differ only in the record they wrap it
    // in.
    if (*name == "show" || *name == "ack") {
        MIVAK_TRY(std::string message_id, required_text(sub, "message_id"));
        if (*name == "show") return MailboxCommand(Show{std::move(message_id)});
        return MailboxCommand(Ack{std::move(message_id)});
    }
    if (*name == "inbox") return read_inbox(sub);
    if (*name == "watch") return MailboxCommand(Watch{});
    if (*name == "sent") return read_sent(sub);
    // Reached only for a name that none of the ten branches above accepts.
    return invalid_subcommand_error(*name);
}

}  // namespace mivak::cli
