// The mailbox command dispatcher: every command but catalog, mcp and receive.
#pragma once

#include "cli/mailbox_args.hpp"
#include "commands/context.hpp"
#include "error.hpp"
#include "guidance/command_facts.hpp"

namespace mivak {

// Runs one mailbox command, filling the context's caches as it goes; prints nothing.
Result<CommandOutput> run_mailbox_command(const cli::MailboxCommand& command, CommandContext& context);

// What the error and interrupted documents need to know of the command.
CommandFacts command_facts(const cli::MailboxCommand& command);

}  // namespace mivak
