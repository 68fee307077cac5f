// The root of the command line: the options --version, --db and --as, the thirteen
// top-level commands, and the Cli record a parsed line is read into.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/catalog_args.hpp"
#include "cli/grammar.hpp"
#include "cli/mailbox_args.hpp"
#include "cli/matches.hpp"
#include "cli/remote_args.hpp"

namespace mivak::cli {

inline constexpr std::string_view program_version = "0.13.0";

using Command = std::variant<MailboxCommand, CatalogCommand, Mcp, Receive>;

struct Cli {
    bool version = false;  // never set after a successful parse: --version ends the parse
    std::optional<std::string> db;
    std::optional<std::string> actor;  // --as
    Command command;
};

// Completes `root` (a command named "mivak" and nothing else): the group Cli, the root
// options, every command, the version, the root settings and its texts.
CommandDef build_cli_args(CommandDef root);
// Appends catalog, mcp and receive, then the ten mailbox commands.
CommandDef build_remote_commands(CommandDef root);

Parsed<Cli> read_cli_args(const Matches& root);
Parsed<Command> read_commands(const Matches& root);

// True exactly for ack, peer, send, wait, show, sent, reply, inbox, watch and migrate.
bool is_mailbox_command(std::string_view name);

}  // namespace mivak::cli
