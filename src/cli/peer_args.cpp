/*
 * Declares the grammar of the `peer` subcommands and reads a parsed `peer` line back into a
 * PeerCommand. build_peer_commands takes the `peer` command by value and returns it with add,
 * list, discover, check, retire and restore attached. After parsing, read_peer_commands finds
 * which subcommand was chosen and copies its matches into the matching variant alternative. The
 * ids passed to positional, option and flag here are the same ids the readers look up, so renaming
 * one side alone breaks the read. Errors from the required_* helpers are passed back unchanged
 * through MIVAK_TRY.
 */
#include "cli/peer_args.hpp"

#include <utility>

#include "error.hpp"

// The OpenCode server that peer add and discovery assume when no URL is given.
#define MIVAK_DEFAULT_OPENCODE_URL "http://127.0.0.1:4096"

namespace mivak::cli {

namespace {

// One definition of the required positional `name`, shared by check, retire and restore;
// read_peer_commands reads it for all three with a single required_text(sub, "name").
ArgDef registered_name() { return positional("name", "Registered peer name.").is_required(); }

// The `all` flag is read back by read_peer_commands with required_flag into List::all.
CommandDef build_list() {
    return CommandDef("list")
        .group("List", {"all"})
        .arg(flag("all", "Include retired peers; their retired_at is set."))
        .with_about("List registered peer addresses.")
        .with_long_about(
            "Read registered peer names and their immutable session addresses. Retired peers are hidden unless "
            "--all is given.")
        .with_after_help(join_lines({
            "Example: mivak --db /shared/mail.sqlite3 peer list",
            "These are saved addresses; use peer check NAME to inspect a recipient now.",
            "retired_hidden counts the retired peers left out.",
        }));
}

// one_of limits --harness to the three client names. The two repeated options are read back with
// texts() into optional vectors, one entry per use. MIVAK_DEFAULT_OPENCODE_URL is a string
// literal, so it joins the neighbouring literals into one help line at compile time.
CommandDef build_discover() {
    return CommandDef("discover")
        .group("Discover", {"harness", "workspace", "codex_socket", "opencode_url"})
        .arg(option("harness", "Inspect only this client (default: all three).").one_of({"codex", "claude", "opencode"}))
        .arg(option("workspace", "Only return sessions matching this resolved workspace path."))
        .arg(option("codex_socket", "Inspect this running app-server socket; repeat for several servers.")
                 .value_name("PATH")
                 .repeated())
        .arg(option("opencode_url", "Inspect this local OpenCode server; repeat for several servers.")
                 .value_name("URL")
                 .repeated())
        .with_about("Find native session addresses.")
        .with_long_about(
            "Find native session addresses without registering or messaging them. Source statuses describe "
            "discovery coverage; an empty result does not prove that no client is running.")
        .with_after_help(join_lines({
            "Examples:",
            "  mivak peer discover --harness claude --workspace /project",
            "  mivak peer discover --harness opencode --opencode-url " MIVAK_DEFAULT_OPENCODE_URL,
            "Use sessions[].session_id and workspace with peer add; inspect sources for gaps.",
        }));
}

// check, retire and restore differ only in their group and texts; each takes just the registered
// name.
CommandDef build_check() {
    return CommandDef("check")
        .group("Check", {"name"})
        .arg(registered_name())
        .with_about("Check a registered session's identity without messaging.")
        .with_long_about(
            "Verify available identity evidence for a registered peer. Run in the scope that will send; "
            "unavailable evidence does not prove that the client is offline.")
        .with_after_help(join_lines({
            "Example: mivak peer check bob",
            "Run this before send. A successful check does not prove message receipt.",
        }));
}

CommandDef build_retire() {
    return CommandDef("retire")
        .group("Retire", {"name"})
        .arg(registered_name())
        .with_about("Refuse new requests to or from a peer that is no longer used.")
        .with_long_about(
            "Mark a registered peer retired. New requests to or from it are refused, and notices to it are "
            "skipped. Replies to saved requests, inbox, show, wait and ack keep working. The name and session "
            "stay bound.")
        .with_after_help(join_lines({
            "Example: mivak peer retire bob",
            "peer list then hides bob; peer list --all shows its retired_at. Repeating keeps",
            "the first time.",
        }));
}

CommandDef build_restore() {
    return CommandDef("restore")
        .group("Restore", {"name"})
        .arg(registered_name())
        .with_about("Allow new requests to or from a retired peer again.")
        .with_long_about(
            "Clear a peer's retirement. Notices skipped while it was retired are not sent. Repeating is safe.")
        .with_after_help("Example: mivak peer restore bob");
}

// --session and --workspace: required unless --delivery is given, and required when it is given as native.
ArgDef native_address(ArgDef arg) {
    // Both conditions name the argument id "delivery", which build_peer_add_args restricts to
    // native or pull, so a pull peer may leave out both address options.
    return std::move(arg).required_unless("delivery").required_if_eq("delivery", "native");
}

}  // namespace

// Declares the seven `peer add` arguments on `add` but no help texts; build_peer_commands adds
// those afterwards. name and harness are required outright. --delivery has a default and is read
// by read_peer_add_args with required_text, like those two. --session and --workspace follow
// native_address.
CommandDef build_peer_add_args(CommandDef add) {
    return std::move(add)
        .group("PeerAdd", {"name", "harness", "delivery", "session", "workspace", "socket", "url"})
        .arg(positional("name", "Local name: 1–64 lowercase letters, digits, _ or -; start with a letter or digit.")
                 .is_required())
        .arg(option("harness", "Harness label. Native: codex, claude or opencode. Pull: any lowercase peer-style ID.")
                 .is_required())
        .arg(option("delivery", "Native client notification, or inbox polling without a native session.")
                 .one_of({"native", "pull"})
                 .default_to("native"))
        .arg(native_address(option("session", "Exact ID from discovery: Codex/Claude UUID or OpenCode ses... ID.")))
        .arg(native_address(option("workspace", "Session workspace path; must match after resolving paths.")))
        .arg(option("socket",
                    "Codex only: explicit standalone app-server Unix socket. Omit to use native codex queue."))
        .arg(option("url", "OpenCode only: loopback server URL (default: " MIVAK_DEFAULT_OPENCODE_URL ")."));
}

CommandDef build_peer_commands(CommandDef peer) {
    CommandDef add = build_peer_add_args(CommandDef("add"))
                         .with_about("Register an immutable native or pull peer.")
                         .with_long_about(
                             "Save a peer name and native session address, or select --delivery pull for inbox "
                             "polling without an address. Existing names cannot be reassigned. Does not notify or "
                             "launch a client.")
                         .with_after_help(join_lines({
                             "Examples, with the exact session ID and workspace from discovery:",
                             "  mivak peer add alice --harness codex --session SESSION_UUID --workspace /project",
                             "  mivak peer add bob --harness claude --session SESSION_UUID --workspace /project",
                             "  mivak peer add muse --harness opencode --session ses_ID --workspace /project --url "
                             MIVAK_DEFAULT_OPENCODE_URL,
                             "  mivak peer add helper --harness generic --delivery pull",
                             "",
                             "Register both peers in the same database. Then run mivak peer check NAME.",
                         }));
    // The six subcommands are appended to `peer` in this order, each built fresh by its own
    // function; `add` is moved in and not used afterwards.
    return std::move(peer)
        .subcommand(std::move(add))
        .subcommand(build_list())
        .subcommand(build_discover())
        .subcommand(build_check())
        .subcommand(build_retire())
        .subcommand(build_restore());
}

// The three required strings are read first through MIVAK_TRY, so a missing one returns its error
// at once and the partly filled record is dropped. The four optional options are copied as given
// and stay empty when absent.
Parsed<PeerAdd> read_peer_add_args(const Matches& add) {
    PeerAdd record;
    MIVAK_TRY(record.name, required_text(add, "name"));
    MIVAK_TRY(record.harness, required_text(add, "harness"));
    MIVAK_TRY(record.delivery, required_text(add, "delivery"));
    record.session = add.text("session");
    record.workspace = add.text("workspace");
    record.socket = add.text("socket");
    record.url = add.text("url");
    return record;
}

// Dispatches on the subcommand chosen under `peer`. No subcommand gives missing_subcommand_error,
// and a name not handled below gives invalid_subcommand_error. subcommand_matches is dereferenced
// only after subcommand_name has returned a name. For example, `peer retire bob` reads "bob" from
// the retire matches and returns Retire{"bob"}.
Parsed<PeerCommand> read_peer_commands(const Matches& peer) {
    const std::string* name = peer.subcommand_name();
    if (!name) return missing_subcommand_error();
    const Matches& sub = *peer.subcommand_matches();
    if (*name == "add") {
        MIVAK_TRY(PeerAdd add, read_peer_add_args(sub));
        return PeerCommand(std::move(add));
    }
    if (*name == "list") {
        MIVAK_TRY(bool all, required_flag(sub, "all"));
        return PeerCommand(List{all});
    }
    // Discover has no required values, so this branch cannot fail; options that were not given
    // stay empty optionals.
    if (*name == "discover")
        return PeerCommand(Discover{sub.text("harness"), sub.text("workspace"), sub.texts("codex_socket"),
                                    sub.texts("opencode_url")});
    // The three share one argument, so the name is read once and the subcommand name then picks
    // the alternative; the final return is reached only for restore.
    if (*name == "check" || *name == "retire" || *name == "restore") {
        MIVAK_TRY(std::string peer_name, required_text(sub, "name"));
        if (*name == "check") return PeerCommand(Check{std::move(peer_name)});
        if (*name == "retire") return PeerCommand(Retire{std::move(peer_name)});
        return PeerCommand(Restore{std::move(peer_name)});
    }
    return invalid_subcommand_error(*name);
}

}  // namespace mivak::cli
