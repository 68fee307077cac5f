/*
 * Builds the root command table and reads a parsed command line back into a Cli record.
 * build_cli_args adds the root group and the --version, --db and --as options, then passes the
 * command to build_remote_commands, which appends catalog, mcp and receive ahead of the mailbox
 * commands. Reading runs the other way: read_cli_args copies the root options and calls
 * read_commands, which routes by the chosen subcommand's name to the reader that owns it. Every
 * builder takes its CommandDef by value and chains rvalue modifiers, so each result has to be
 * moved into the next call.
 */
#include "cli/cli_args.hpp"

#include <array>
#include <utility>

#include "error.hpp"

namespace mivak::cli {

// Subcommands are appended in call order, and render_help lists them in that order, so catalog,
// mcp and receive appear before the ten mailbox commands.
CommandDef build_remote_commands(CommandDef root) {
    // requires_subcommand makes catalog's usage end in <COMMAND>; about is the line shown in the
    // parent's Commands section, and long_about replaces it on catalog's own --help page.
    CommandDef catalog = build_catalog_commands(CommandDef("catalog"))
                             .requires_subcommand()
                             .with_about(
                                 "Publish profiles and find known devices through pinned SSH, LAN, active Bluetooth "
                                 "PAN or Tailscale.")
                             .with_long_about(
                                 "Only explicitly published profiles are exported. Device discovery is "
                                 "unauthenticated; profile reads and mailbox calls require pinned SSH identity and a "
                                 "fixed endpoint. Never launches sessions or retries messages.");
    // mcp is not marked as requiring a subcommand, unlike catalog.
    CommandDef mcp = build_mcp_args(CommandDef("mcp"))
                         .with_about("Expose this peer's mailbox tools over MCP stdio.")
                         .with_long_about(
                             "Run a local MCP stdio server with a fixed database and peer, or keep a client "
                             "connection alive while connecting to a remote mailbox separately for each tool call. "
                             "Local mode requires --as or MIVAK_PEER. Remote mode uses --connect -- COMMAND ARGS; "
                             "that owner-configured command must reach a fixed mivak MCP endpoint. Calls are never "
                             "automatically retried. This server does not wake an idle agent.");
    CommandDef receive = build_receive_commands(CommandDef("receive"))
                             .with_about("Forward a remote watch stream to an existing Codex CLI session.")
                             .with_long_about(
                                 "Keep one existing Codex CLI session informed by a fixed remote mivak watch command. "
                                 "The receiver reconnects read-only watches and durably records each native queue "
                                 "receipt. Uncertain submissions stop for inspection. It does not launch a worker, "
                                 "acknowledge mail, or prove task completion. Use that session's remote mivak MCP "
                                 "tool for mailbox access.");
    // With these two settings, receive's own arguments and a receive subcommand are alternatives:
    // no subcommand may follow its arguments, and a chosen subcommand lifts its requirements;
    // usage prints two lines for it.
    receive.args_conflict_with_subcommands = true;
    receive.subcommand_negates_reqs = true;
    // The mailbox commands are added last, onto the root that already holds the three remote
    // commands.
    return build_mailbox_commands(std::move(root)
                                      .subcommand(std::move(catalog))
                                      .subcommand(std::move(mcp))
                                      .subcommand(std::move(receive)));
}

// The group "Cli" is built with group(), so it is neither required nor exclusive; it only collects
// the three root option ids.
CommandDef build_cli_args(CommandDef root) {
    CommandDef built =
        build_remote_commands(std::move(root)
                                  .group("Cli", {"version", "db", "actor"})
                                  .arg(version_flag("version", "show program's version number and exit"))
                                  .arg(option("db",
                                              "Shared SQLite file. Default: MIVAK_DB, then "
                                              "$XDG_DATA_HOME/mivakorum/mail.sqlite3, then "
                                              "~/.local/share/mivakorum/mail.sqlite3. Only peer add creates a "
                                              "missing file.")
                                           .value_name("PATH"))
                                  .arg(option_named("actor", "as",
                                                    "Your registered peer name; overrides MIVAK_PEER. Without either, "
                                                    "message commands use the peer registered for the Claude Code "
                                                    "session running them, if recognized.")
                                           .value_name("NAME")));
    // render_version prints root.version; without this assignment the version line would be the
    // program name followed by an empty string.
    built.version = std::string(program_version);
    // requires_subcommand makes the root usage end in <COMMAND>; the after-help text has no final
    // newline, because render_help adds the separators and the last newline itself.
    return std::move(built)
        .requires_subcommand()
        .with_about("mivak: durable local messages with optional client notifications.")
        .with_after_help(join_lines({
            "Setup: use one shared database and register both participants.",
            "  mivak peer discover",
            "  mivak peer add --help",
            "",
            "Exchange, using each session's own registered name:",
            "  mivak --as alice send bob --message 'Please check this.' --wait 45",
            "  mivak --as bob inbox",
            "  mivak --as bob ack REQUEST_ID",
            "  mivak --as bob reply REQUEST_ID --message 'Checked.'",
            "  mivak --as alice wait REQUEST_ID",
            "  mivak --as alice ack REPLY_ID",
            "Read the body before ack. REQUEST_ID and REPLY_ID are message IDs from JSON,",
            "not native session IDs. A reply has its own id and an in_reply_to request ID.",
            "",
            "Put --db and --as before the command, or set MIVAK_DB and MIVAK_PEER.",
            "Use mivak COMMAND --help, or mivak peer COMMAND --help, for examples.",
            "Results are JSON; one that failed or is uncertain adds next_action and recovery.",
            "Exit 0: completed, including send --wait that returned an answer. Exit 2:",
            "invalid input, or an unconfirmed notification without an answer; the message",
            "may be saved. Exit 130: interrupted; inspect recovery.",
        }));
}

// A linear scan of ten names. The list has to match the names that build_mailbox_commands adds: a
// mailbox command missing here would fall through read_commands to invalid_subcommand_error.
bool is_mailbox_command(std::string_view name) {
    static constexpr std::array<std::string_view, 10> names = {"ack",  "peer",  "send",  "wait",  "show",
                                                               "sent", "reply", "inbox", "watch", "migrate"};
    for (std::string_view known : names)
        if (name == known) return true;
    return false;
}

// Turns the root matches into one alternative of the Command variant, chosen by the name of the
// subcommand that was given.
Parsed<Command> read_commands(const Matches& root) {
    const std::string* name = root.subcommand_name();
    // With no subcommand recorded, the result is the missing-subcommand error and no command
    // record.
    if (!name) return missing_subcommand_error();
    // Mailbox commands get the root matches, not the subcommand's, because read_mailbox_commands
    // looks up the subcommand name again itself.
    if (is_mailbox_command(*name)) {
        MIVAK_TRY(MailboxCommand mailbox, read_mailbox_commands(root));
        return Command(std::move(mailbox));
    }
    // Dereferenced without a check: this relies on subcommand_matches being non-null whenever
    // subcommand_name is.
    const Matches& sub = *root.subcommand_matches();
    if (*name == "mcp") {
        MIVAK_TRY(Mcp mcp, read_mcp_args(sub));
        return Command(std::move(mcp));
    }
    if (*name == "catalog") {
        MIVAK_TRY(CatalogCommand catalog, read_catalog_commands(sub));
        return Command(std::move(catalog));
    }
    if (*name == "receive") {
        MIVAK_TRY(Receive receive, read_receive_commands(sub));
        return Command(std::move(receive));
    }
    // Reached for any name that is neither a mailbox command nor one of mcp, catalog and receive.
    return invalid_subcommand_error(*name);
}

Parsed<Cli> read_cli_args(const Matches& root) {
    Cli cli;
    // flag yields an optional; an absent value counts as false.
    cli.version = root.flag("version").value_or(false);
    cli.db = root.text("db");
    cli.actor = root.text("actor");
    // The options are copied before the command is read; if read_commands fails, MIVAK_TRY returns
    // its error in place of the partly filled record.
    MIVAK_TRY(cli.command, read_commands(root));
    return cli;
}

}  // namespace mivak::cli
