// The write turn of send and reply: one attempt that never waits for a busy
// mailbox, then, if it was busy, one more attempt queued behind the other writers
// of the same mailbox file by the turn lock.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/mailbox_args.hpp"
#include "commands/context.hpp"
#include "error.hpp"

namespace mivak {

// What one write saves: a request to a recipient, or the reply to a request.
struct RequestTarget {
    std::string recipient;
    std::optional<std::string> id;
};
struct ReplyTarget {
    std::string request_id;
};
using WriteTarget = std::variant<RequestTarget, ReplyTarget>;

// Saves the message, attempts its one notification unless no_notify, waits up to
// wait_seconds for the answer, and returns the message document with its status.
Result<CommandOutput> write_turn(CommandContext& context, const WriteTarget& target, const cli::MessageSource& source,
                                 bool no_notify, double wait_seconds);

// The removal callback handed to the store: withdraws a queued notice of an
// acknowledged message through the recipient's harness adapter.
Cleanup remove_notification_callback(const Peer& recipient, const Message& message);

}  // namespace mivak
