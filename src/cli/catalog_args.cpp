/*
 * Declares the grammar of the `catalog` subcommands as CommandDef chains and reads a parsed line
 * back into the matching record. Each build_* function names arguments that the matching read_*
 * function fetches by the same names, so a rename must change both. discover and connect share
 * build_browse_args and read_browse_args. connect adds only its positional profile and reads it
 * from the same sub-matches as its Browse fields.
 */
#include "cli/catalog_args.hpp"

#include <utility>

#include "error.hpp"

namespace mivak::cli {

namespace {

// A fresh required option for each subcommand that takes it.
ArgDef config() {
    return option("config", "Private catalogue JSON; each endpoint fixes its own mailbox and sender.").is_required();
}

CommandDef build_unpublish() {
    return CommandDef("unpublish")
        .group("Unpublish", {"config", "profile_id"})
        .arg(config())
        .arg(positional("profile_id", "Profile UUID from publish or export.").is_required())
        .with_about("Withdraw a published profile.");
}

// Export and serve take only the config path and differ only in name, group and help.
CommandDef build_config_only(std::string name, std::string group, std::string about) {
    return CommandDef(std::move(name)).group(std::move(group), {"config"}).arg(config()).with_about(std::move(about));
}

// "seconds" defaults to 0, which runs until stopped; at most 86400.
CommandDef build_advertise() {
    return CommandDef("advertise")
        .group("Advertise", {"config", "interface", "seconds"})
        .arg(config())
        .arg(option("interface", "Advertise only on this local interface.").is_required())
        .arg(option("seconds", "Stop after this many seconds; 0 runs until stopped.")
                 .of_type(ValueType::u64)
                 .in_range(0, 86400)
                 .default_to("0"))
        .with_about("Advertise this catalogue until stopped; no standalone daemon is installed.");
}

// The group lists no arguments; the profile positional and every browse option are added to the
// one command.
CommandDef build_connect() {
    CommandDef connect =
        CommandDef("connect")
            .group("Connect", {})
            .arg(positional("profile",
                            "Canonical UUID selects only that profile identity, with no name fallback. Other inputs "
                            "match display names exactly. For UUID-shaped or duplicate names, use the profile's own "
                            "UUID.")
                     .is_required());
    return build_browse_args(std::move(connect))
        .with_about("Find this published profile and expose its checked MCP route on stdio.");
}

}  // namespace

// profile_id has no default, so reading it yields nothing when it is absent. ssh_port defaults to
// 22 within 1 to 65535.
CommandDef build_publish_args(CommandDef publish) {
    return std::move(publish)
        .group("Publish", {"config", "peer", "name", "role", "device_name", "profile_id", "ssh_port"})
        .arg(config())
        .arg(positional("peer", "Registered peer to publish.").is_required())
        .arg(option("name", "Profile display name.").is_required())
        .arg(option("role", "What the profile is for.").is_required())
        .arg(option("device_name", "Device label, set by the first publication.")
                 .value_name("NAME")
                 .default_to("mivak device"))
        .arg(option("profile_id", "Replace this profile's binding.").value_name("UUID"))
        .arg(option("ssh_port", "SSH port, set by the first publication.")
                 .value_name("PORT")
                 .of_type(ValueType::u16)
                 .in_range(1, 65535)
                 .default_to("22"));
}

// --interface is required unless --via is given, and required when --via is given as lan or bluetooth.
CommandDef build_browse_args(CommandDef command) {
    // Example: `--via tailscale` without --interface passes here, and `--via bluetooth` without it
    // fails. choose_source later rejects an --interface given with tailscale or ssh.
    return std::move(command)
        .group("Browse", {"trust", "interface", "via", "tailscale_binary", "tailscale_socket", "seconds"})
        .arg(option("trust", "Private list of known device IDs, mailbox bindings and pinned SSH files.").is_required())
        .arg(option("interface", "Inspect only this local interface.")
                 .required_unless("via")
                 .required_if_eq("via", "lan")
                 .required_if_eq("via", "bluetooth"))
        .arg(option("via", "Choose one channel; never fails over a mailbox call.")
                 .one_of({"lan", "bluetooth", "tailscale", "ssh"})
                 .default_to("lan"))
        .arg(option("tailscale_binary", "Owned Tailscale 1.102.x executable, used only with --via tailscale.")
                 .value_name("PATH")
                 .default_to("/usr/bin/tailscale"))
        .arg(option("tailscale_socket", "Local Tailscale daemon socket, used only with --via tailscale.")
                 .value_name("PATH")
                 .default_to("/var/run/tailscale/tailscaled.sock"))
        .arg(option("seconds", "Seconds to look on lan or bluetooth, 1–30.")
                 .of_type(ValueType::u64)
                 .in_range(1, 30)
                 .default_to("5"));
}

// The subcommands come in the same order as the CatalogCommand alternatives.
CommandDef build_catalog_commands(CommandDef catalog) {
    return std::move(catalog)
        .subcommand(build_publish_args(CommandDef("publish"))
                        .with_about("Publish an existing peer; replace a profile binding explicitly with --profile-id."))
        .subcommand(build_unpublish())
        .subcommand(build_config_only("export", "Export",
                                      "Read only this endpoint's published profiles; no private session addresses."))
        .subcommand(build_config_only("serve", "Serve",
                                      "Fixed SSH endpoint: accepts only the exact remote command catalog or mcp."))
        .subcommand(build_advertise())
        .subcommand(build_browse_args(CommandDef("discover"))
                        .with_about("Fetch profiles only from known, pinned devices through the selected channel."))
        .subcommand(build_connect());
}

// The first missing required value stops the read and returns its error; profile_id stays empty
// when not given.
Parsed<Publish> read_publish_args(const Matches& publish) {
    Publish record;
    MIVAK_TRY(record.config, required_text(publish, "config"));
    MIVAK_TRY(record.peer, required_text(publish, "peer"));
    MIVAK_TRY(record.name, required_text(publish, "name"));
    MIVAK_TRY(record.role, required_text(publish, "role"));
    MIVAK_TRY(record.device_name, required_text(publish, "device_name"));
    record.profile_id = publish.text("profile_id");
    MIVAK_TRY(record.ssh_port, required_u16(publish, "ssh_port"));
    return record;
}

Parsed<Browse> read_browse_args(const Matches& command) {
    Browse record;
    MIVAK_TRY(record.trust, required_text(command, "trust"));
    // The interface may be absent, so it is read as optional text.
    record.interface = command.text("interface");
    MIVAK_TRY(record.via, required_text(command, "via"));
    MIVAK_TRY(record.tailscale_binary, required_text(command, "tailscale_binary"));
    MIVAK_TRY(record.tailscale_socket, required_text(command, "tailscale_socket"));
    MIVAK_TRY(record.seconds, required_u64(command, "seconds"));
    return record;
}

// A missing subcommand and an unknown name each return their own error.
Parsed<CatalogCommand> read_catalog_commands(const Matches& catalog) {
    const std::string* name = catalog.subcommand_name();
    if (!name) return missing_subcommand_error();
    // The sub-matches are assumed present whenever a subcommand name is.
    const Matches& sub = *catalog.subcommand_matches();
    if (*name == "publish") {
        MIVAK_TRY(Publish publish, read_publish_args(sub));
        return CatalogCommand(std::move(publish));
    }
    if (*name == "unpublish") {
        Unpublish record;
        MIVAK_TRY(record.config, required_text(sub, "config"));
        MIVAK_TRY(record.profile_id, required_text(sub, "profile_id"));
        return CatalogCommand(std::move(record));
    }
    if (*name == "export" || *name == "serve") {
        MIVAK_TRY(std::string config_path, required_text(sub, "config"));
        // Both subcommands read the same config path; the name alone picks the record.
        if (*name == "export") return CatalogCommand(Export{std::move(config_path)});
        return CatalogCommand(Serve{std::move(config_path)});
    }
    if (*name == "advertise") {
        Advertise record;
        MIVAK_TRY(record.config, required_text(sub, "config"));
        MIVAK_TRY(record.interface, required_text(sub, "interface"));
        MIVAK_TRY(record.seconds, required_u64(sub, "seconds"));
        return CatalogCommand(std::move(record));
    }
    if (*name == "discover") {
        MIVAK_TRY(Browse browse, read_browse_args(sub));
        return CatalogCommand(std::move(browse));
    }
    if (*name == "connect") {
        Connect record;
        MIVAK_TRY(record.profile, required_text(sub, "profile"));
        // connect's profile and browse options live in the same sub-matches, so both are read from
        // `sub`.
        MIVAK_TRY(record.browse, read_browse_args(sub));
        return CatalogCommand(std::move(record));
    }
    return invalid_subcommand_error(*name);
}

}  // namespace mivak::cli
