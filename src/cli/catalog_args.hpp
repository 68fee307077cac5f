// The `catalog` subcommands: their grammar and the records a parsed `catalog` line is read into.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/grammar.hpp"
#include "cli/matches.hpp"

namespace mivak::cli {

struct Publish {
    std::string config;
    std::string peer;
    std::string name;
    std::string role;
    std::string device_name;  // default "mivak device"
    std::optional<std::string> profile_id;
    std::uint16_t ssh_port = 22;  // 1 to 65535
};

struct Unpublish {
    std::string config;
    std::string profile_id;
};

struct Export {
    std::string config;
};

struct Serve {
    std::string config;
};

struct Advertise {
    std::string config;
    std::string interface;
    std::uint64_t seconds = 0;  // 0 to 86400; 0 runs until stopped
};

struct Browse {
    std::string trust;
    std::optional<std::string> interface;  // absent only with --via tailscale or ssh
    std::string via;                       // "lan", "bluetooth", "tailscale" or "ssh"
    std::string tailscale_binary;
    std::string tailscale_socket;
    std::uint64_t seconds = 5;  // 1 to 30
};

struct Connect {
    std::string profile;
    Browse browse;
};

// The subcommands in order; `discover` holds a Browse.
using CatalogCommand = std::variant<Publish, Unpublish, Export, Serve, Advertise, Browse, Connect>;

// Appends publish, unpublish, export, serve, advertise, discover and connect to `catalog`.
CommandDef build_catalog_commands(CommandDef catalog);
CommandDef build_publish_args(CommandDef publish);
CommandDef build_browse_args(CommandDef command);
Parsed<CatalogCommand> read_catalog_commands(const Matches& catalog);
Parsed<Publish> read_publish_args(const Matches& publish);
Parsed<Browse> read_browse_args(const Matches& command);

}  // namespace mivak::cli
