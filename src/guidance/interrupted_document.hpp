// The document of a mailbox command stopped by SIGINT: what is known of the
// message this command wrote, and the commands that inspect the mailbox now.
#pragma once

#include "commands/context.hpp"
#include "guidance/command_facts.hpp"

namespace mivak {

// The interrupted document; the caller pairs it with exit status 130.
CommandOutput interrupted_result(const CommandFacts& command, const CommandContext& context);

}  // namespace mivak
