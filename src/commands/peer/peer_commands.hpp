// The peer registry commands: add, list, discover, check, retire and restore.
#pragma once

#include <string>

#include "cli/peer_args.hpp"
#include "commands/context.hpp"
#include "error.hpp"
#include "guidance/command_facts.hpp"

namespace mivak {

// Runs one peer subcommand; the opened mailbox is kept in the context.
Result<CommandOutput> run_peer_command(const cli::PeerCommand& command, CommandContext& context);

// Checks the arguments of peer add and builds the peer to register.
Result<Peer> validate_peer_add(const cli::PeerAdd& add);

// A pull peer: no native address, not retired.
Peer new_pull_peer(const std::string& name, const std::string& harness);

CommandFacts peer_command_facts(const cli::PeerCommand& command);

}  // namespace mivak
