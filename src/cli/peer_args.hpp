// The `peer` subcommands: their grammar and the records a parsed `peer` line is read into.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/grammar.hpp"
#include "cli/matches.hpp"

namespace mivak::cli {

struct PeerAdd {
    std::string name;
    std::string harness;
    std::string delivery;  // "native" or "pull"
    std::optional<std::string> session;
    std::optional<std::string> workspace;
    std::optional<std::string> socket;
    std::optional<std::string> url;
};

struct List {
    bool all = false;
};

struct Discover {
    std::optional<std::string> harness;  // "codex", "claude" or "opencode"
    std::optional<std::string> workspace;
    std::optional<std::vector<std::string>> codex_socket;  // absent, or one value per use
    std::optional<std::vector<std::string>> opencode_url;
};

struct Check {
    std::string name;
};

struct Retire {
    std::string name;
};

struct Restore {
    std::string name;
};

using PeerCommand = std::variant<PeerAdd, List, Discover, Check, Retire, Restore>;

// Appends add, list, discover, check, retire and restore to `peer`.
CommandDef build_peer_commands(CommandDef peer);
CommandDef build_peer_add_args(CommandDef add);
Parsed<PeerCommand> read_peer_commands(const Matches& peer);
Parsed<PeerAdd> read_peer_add_args(const Matches& add);

}  // namespace mivak::cli
