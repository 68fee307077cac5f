// The document a failed mailbox command prints: the failure's code, the facts an
// agent needs to act on it, complete recovery command lines and one next action.
#pragma once

#include <string>

#include "commands/context.hpp"
#include "error.hpp"
#include "guidance/command_facts.hpp"

namespace mivak {

// The error text: the code of a coded failure, the message of an I/O or database failure.
std::string error_code_string(const CodedError& error);

// The interrupted document (status 130) for Interrupted, else the error document (status 2).
CommandOutput error_result(const CommandFacts& command, const CommandContext& context, const CodedError& error);

// The error document for an error text.
Json error_result_document(const CommandFacts& command, const CommandContext& context, const std::string& error);

// The "native_session" object of a Claude Code recognition outcome.
Json native_session_json(const NativeSessionRecognition& session);

// When the peer is retired: sets "retired_at", points recovery.peers at the list of
// all peers and extends "next_action" to say so.
void retired_peer_guidance(const std::string& db_path, Json& document, const Peer& peer);

}  // namespace mivak
