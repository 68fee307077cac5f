// The `mcp` and `receive` commands: their grammar and the records a parsed line is read into.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/grammar.hpp"
#include "cli/matches.hpp"

namespace mivak::cli {

struct Mcp {
    bool connect = false;
    std::vector<std::string> connector;  // the words after "--"; empty without --connect
    std::optional<std::string> catalog;
    std::optional<std::string> expect_catalog;
};

struct ReceiveWatch {
    std::string peer;
    std::string session;
    std::string workspace;
    std::string state;
    std::optional<std::string> mcp_command;
    std::optional<std::string> codex_socket;
    std::vector<std::string> connector;  // at least one word
};

// `receive status`.
struct Status {
    std::string state;
};

// `receive rebind`.
struct Rebind {
    std::string state;
};

using ReceiveCommand = std::variant<Status, Rebind>;

// After a successful parse exactly one of the two is present.
struct Receive {
    std::optional<ReceiveCommand> command;
    std::optional<ReceiveWatch> watch;
};

CommandDef build_mcp_args(CommandDef mcp);
Parsed<Mcp> read_mcp_args(const Matches& mcp);

// Adds the group Receive, the subcommands status and rebind, then the watch arguments.
CommandDef build_receive_commands(CommandDef receive);
CommandDef build_receive_state_args(CommandDef receive);
CommandDef build_receive_watch_args(CommandDef receive);
Parsed<Receive> read_receive_commands(const Matches& receive);
Parsed<ReceiveCommand> read_receive_state_args(const Matches& receive);
Parsed<ReceiveWatch> read_receive_watch_args(const Matches& receive);

}  // namespace mivak::cli
