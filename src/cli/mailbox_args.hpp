// The mailbox commands (peer, migrate, send, reply, wait, show, ack, inbox, watch, sent):
// their grammar and the records a parsed mailbox command line is read into.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/grammar.hpp"
#include "cli/matches.hpp"
#include "cli/peer_args.hpp"

namespace mivak::cli {

// Exactly one of the two is present after a successful parse.
struct MessageSource {
    std::optional<std::string> message;
    std::optional<std::string> message_file;
};

struct Send {
    std::string recipient;
    std::optional<std::string> id;
    MessageSource source;
    bool no_notify = false;
    double wait = 0;  // may be negative, infinite or NaN: the command checks the range
};

struct Reply {
    std::string message_id;
    MessageSource source;
    bool no_notify = false;
};

struct Wait {
    std::string message_id;
    double seconds = 45;
};

struct Show {
    std::string message_id;
};

struct Ack {
    std::string message_id;
};

// Counts and cursors are integer text (trimmed, optional sign, digits), not numbers.
struct Inbox {
    std::string limit;
    std::optional<std::string> after_seq;
};

struct Sent {
    std::string limit;
    std::optional<std::string> before_seq;
    bool bodies = false;
};

struct Migrate {};
struct Watch {};

using MailboxCommand = std::variant<PeerCommand, Migrate, Send, Reply, Wait, Show, Ack, Inbox, Watch, Sent>;

// Appends the ten mailbox commands to `command`.
CommandDef build_mailbox_commands(CommandDef command);
// Reads the mailbox command chosen below `root`.
Parsed<MailboxCommand> read_mailbox_commands(const Matches& root);
// Adds the message source group (exactly one of --message and --message-file).
CommandDef build_message_source_args(CommandDef command);
MessageSource read_message_source_args(const Matches& command);

}  // namespace mivak::cli
