// Which registered peer a message command acts as.
#pragma once

#include <optional>
#include <string>

#include "commands/context.hpp"
#include "error.hpp"

namespace mivak {

// The acting peer of one command; it refers into the CommandContext.
struct Actor {
    const std::string& db_path;
    const Store& store;
    const Peer& peer;
    std::string name;
    std::optional<std::string>& message_id;
    std::string actor_source;  // "option", "MIVAK_PEER" or "native_session"
};

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> read_env_var(const char* name);

// Resolves the actor from --as, else MIVAK_PEER, else the Claude Code session
// running the command; opens the mailbox without creating it and refuses an
// actor that contradicts the Codex or Claude Code session of the process.
Result<Actor> resolve_actor(CommandContext& context);

}  // namespace mivak
