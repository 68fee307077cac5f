/*
 * Declares the grammar of the `mcp` and `receive` commands and reads their matches into Mcp and
 * Receive records. `receive` has two shapes on one command. One is a status or rebind subcommand,
 * each with its own required state option. The other is the watch arguments declared on `receive`
 * itself, ended by the trailing connector words. read_receive_commands tells them apart by the
 * chosen subcommand name and by whether the ReceiveWatch group was used, and fills the matching
 * field of Receive.
 */
#include "cli/remote_args.hpp"

#include <utility>

#include "error.hpp"

namespace mivak::cli {

namespace {

// Shared by status and rebind: a command with its own named group holding one required `state`
// option, which read_receive_state_args reads back.
CommandDef build_state_command(std::string name, std::string group) {
    return CommandDef(std::move(name))
        .group(std::move(group), {"state"})
        .arg(option("state", "The receiver's --state directory.").is_required());
}

}  // namespace

// The constraints split two modes. connect and the trailing connector words require each other,
// expect_catalog requires connect, and catalog conflicts with connect. So catalog belongs only to
// a local line and expect_catalog only to a connecting one.
CommandDef build_mcp_args(CommandDef mcp) {
    return std::move(mcp)
        .group("Mcp", {"connect", "connector", "catalog", "expect_catalog"})
        .arg(flag("connect",
                  "Connect to a fixed remote mivak MCP endpoint per call. Put its command after --; do not pass "
                  "local --db or --as.")
                 .requires_arg("connector"))
        .arg(trailing("connector", "Owner-configured executable and arguments; executed directly, without a shell.")
                 .requires_arg("connect"))
        .arg(option("catalog", "Expose the fixed published catalogue binding in the MCP handshake; local mode only.")
                 .conflicts_with("connect"))
        .arg(option("expect_catalog",
                    "Private expected catalogue binding; reject a changed endpoint before every tool call.")
                 .value_name("CATALOG")
                 .requires_arg("connect"));
}

// The pairings above are declared on the grammar; this reader only copies the values. connector
// comes from list_texts, and catalog and expect_catalog are copied as optional text.
Parsed<Mcp> read_mcp_args(const Matches& mcp) {
    Mcp record;
    MIVAK_TRY(record.connect, required_flag(mcp, "connect"));
    record.connector = list_texts(mcp, "connector");
    record.catalog = mcp.text("catalog");
    record.expect_catalog = mcp.text("expect_catalog");
    return record;
}

CommandDef build_receive_state_args(CommandDef receive) {
    return std::move(receive)
        .subcommand(build_state_command("status", "Status")
                        .with_about("Inspect saved receipts and the local Codex target without waking it."))
        .subcommand(build_state_command("rebind", "Rebind")
                        .with_about("Bind stopped receiver state to a replacement socket hosting the same session.")
                        .with_long_about(
                            "After explicitly resuming the same Codex session at the saved socket path, verify its "
                            "UUID and workspace and accept the replacement listener. Preserves receipts; refuses "
                            "active receivers and unresolved submissions. Does not resume, queue, or resend work."));
}

CommandDef build_receive_watch_args(CommandDef receive) {
    return std::move(receive)
        .group("ReceiveWatch",
               {"peer", "session", "workspace", "state", "mcp_command", "codex_socket", "connector"})
        .arg(option("peer", "Mailbox peer the remote watch runs as.").is_required())
        .arg(option("session", "Existing Codex session UUID to notify.").is_required())
        .arg(option("workspace", "That session's workspace path.").is_required())
        .arg(option("state", "Private receiver directory. Keep it across reconnects and restarts.").is_required())
        .arg(option("mcp_command",
                    "Absolute executable for the same fixed MCP mailbox. Recheck each message before waking; no "
                    "arguments or shell. Keep this binding across restarts.")
                 .value_name("PATH"))
        .arg(option("codex_socket",
                    "Explicit local Codex app-server Unix socket hosting this session. Use its existing native "
                    "adapter instead of codex queue; never fall back to another server.")
                 .value_name("PATH"))
        .arg(trailing("connector", "Fixed watch executable and arguments, after --; no shell.").is_required());
}

// The calls nest. The Receive group, with no members, is added first, then status and rebind, then
// the watch arguments. Each builder takes the same command by value and returns it.
CommandDef build_receive_commands(CommandDef receive) {
    return build_receive_watch_args(build_receive_state_args(std::move(receive).group("Receive", {})));
}

// The name is checked against status and rebind before the subcommand matches are dereferenced, so
// that dereference only happens for those two; both then need `state`.
Parsed<ReceiveCommand> read_receive_state_args(const Matches& receive) {
    const std::string* name = receive.subcommand_name();
    if (!name) return missing_subcommand_error();
    if (*name != "status" && *name != "rebind") return invalid_subcommand_error(*name);
    MIVAK_TRY(std::string state, required_text(*receive.subcommand_matches(), "state"));
    if (*name == "status") return ReceiveCommand(Status{std::move(state)});
    return ReceiveCommand(Rebind{std::move(state)});
}

Parsed<ReceiveWatch> read_receive_watch_args(const Matches& receive) {
    ReceiveWatch record;
    MIVAK_TRY(record.peer, required_text(receive, "peer"));
    MIVAK_TRY(record.session, required_text(receive, "session"));
    MIVAK_TRY(record.workspace, required_text(receive, "workspace"));
    MIVAK_TRY(record.state, required_text(receive, "state"));
    record.mcp_command = receive.text("mcp_command");
    record.codex_socket = receive.text("codex_socket");
    record.connector = list_texts(receive, "connector");
    return record;
}

// The two fields are read independently. command is read only when status or rebind was chosen,
// and watch only when the ReceiveWatch group was used. Because of the name test here, the missing-
// and invalid-subcommand errors of read_receive_state_args are not reached from this path. With
// neither shape present, both fields stay empty.
Parsed<Receive> read_receive_commands(const Matches& receive) {
    Receive record;
    const std::string* name = receive.subcommand_name();
    if (name && (*name == "status" || *name == "rebind")) {
        MIVAK_TRY(record.command, read_receive_state_args(receive));
    }
    if (receive.group_used("ReceiveWatch")) {
        MIVAK_TRY(record.watch, read_receive_watch_args(receive));
    }
    return record;
}

}  // namespace mivak::cli
