// Help pages: what -h and --help show for every command, byte for byte for a few.
#include <functional>

#include "line_support.hpp"

namespace mivak::cli {
namespace {

using namespace testing;

// Runs the words through refused, which already fails the test when they parse into a command, and
// then also requires the outcome to be a help answer rather than an error or a version, so every
// caller that compares the returned text is comparing help text.
std::string help_of(const Words& args) {
    LineOutcome outcome = refused(args);
    EXPECT_EQ(outcome.kind, LineOutcome::Kind::help);
    return outcome.text;
}

// The whole root page is compared, down to its final newline. Any change to an about text, a root
// option's help or the after-help block must be copied here.
TEST(Help, RootShortHelpIsExact) {
    const std::string expected = R"(mivak: durable local messages with optional client notifications.

Usage: mivak [OPTIONS] <COMMAND>

Commands:
  catalog  Publish profiles and find known devices through pinned SSH, LAN, active Bluetooth PAN or Tailscale.
  mcp      Expose this peer's mailbox tools over MCP stdio.
  receive  Forward a remote watch stream to an existing Codex CLI session.
  peer     Discover, register, check and retire session addresses.
  migrate  Prepare this mailbox without another operation.
  send     Save a request and attempt one notification.
  reply    Save an answer to an exact request.
  wait     Wait for an answer to a saved request.
  show     Read a saved message and its correlated answer without acknowledging.
  ack      Record that you read an incoming message. A question stays open until answered.
  inbox    List incoming work that remains open.
  watch    Stream incoming message notices as JSON lines until interrupted.
  sent     List outgoing messages and recover their IDs.

Options:
      --version    show program's version number and exit
      --db <PATH>  Shared SQLite file. Default: MIVAK_DB, then $XDG_DATA_HOME/mivakorum/mail.sqlite3, then ~/.local/share/mivakorum/mail.sqlite3. Only peer add creates a missing file.
      --as <NAME>  Your registered peer name; overrides MIVAK_PEER. Without either, message commands use the peer registered for the Claude Code session running them, if recognized.
  -h, --help       Print help

Setup: use one shared database and register both participants.
  mivak peer discover
  mivak peer add --help

Exchange, using each session's own registered name:
  mivak --as alice send bob --message 'Please check this.' --wait 45
  mivak --as bob inbox
  mivak --as bob ack REQUEST_ID
  mivak --as bob reply REQUEST_ID --message 'Checked.'
  mivak --as alice wait REQUEST_ID
  mivak --as alice ack REPLY_ID
Read the body before ack. REQUEST_ID and REPLY_ID are message IDs from JSON,
not native session IDs. A reply has its own id and an in_reply_to request ID.

Put --db and --as before the command, or set MIVAK_DB and MIVAK_PEER.
Use mivak COMMAND --help, or mivak peer COMMAND --help, for examples.
Results are JSON; one that failed or is uncertain adds next_action and recovery.
Exit 0: completed, including send --wait that returned an answer. Exit 2:
invalid input, or an unconfirmed notification without an answer; the message
may be saved. Exit 130: interrupted; inspect recovery.
)";
    // -h gives the short form, which opens with each command's about text.
    EXPECT_EQ(help_of({"-h"}), expected);
    // The root has no long about text, so both forms agree.
    EXPECT_EQ(help_of({"--help"}), expected);
    // Help is answered where it is met: later words are not examined.
    EXPECT_EQ(help_of({"--help", "bogus", "\xff"}), expected);
    // The root option before -h is read, but the later word send is never entered, so the page
    // stays the root one rather than send's.
    EXPECT_EQ(help_of({"--db", "x", "-h", "send"}), expected);
}

// The body is shared by both forms, starting with the blank line after the first line. Only that
// first line differs between -h and --help.
TEST(Help, SendShortAndLongHelpAreExact) {
    const std::string body = R"(

Usage: mivak send [OPTIONS] <--message <MESSAGE>|--message-file <PATH>> <RECIPIENT>

Arguments:
  <RECIPIENT>  Registered recipient peer name.

Options:
      --id <ID>              Caller-generated UUID, saved before sending. An identical retry returns the saved request without another notification.
      --message <MESSAGE>    Nonblank message body, at most 32,000 UTF-8 bytes.
      --message-file <PATH>  Read the same message body from a local text file.
      --no-notify            Save for inbox polling without notifying the client.
      --wait <SECONDS>       Wait 0–45 seconds for an answer. An answer recorded by this wait before the final notification check skips that notice. It does not resend. [default: 0]
  -h, --help                 Print help

Example, after both peers are registered:
  mivak --as alice send bob --message 'Please check this.' --wait 45
Save id as REQUEST_ID. If reply is present, read reply.body and ack reply.id.
Otherwise continue with mivak --as alice wait REQUEST_ID.
)";
    // Short help begins with send's about line, directly followed by the shared body.
    EXPECT_EQ(help_of({"send", "-h"}), "Save a request and attempt one notification." + body);
    // --help switches to send's long about text. Help is still answered after the positional bob,
    // so a partly written line can ask for help.
    EXPECT_EQ(help_of({"send", "bob", "--help"}),
              "Save a request before attempting one notification. After uncertain delivery, recover with show, "
              "wait or sent; do not send it again under a new ID." +
                  body);
}

// show has no long about, so --help falls back to its about line, as the walk over every command
// below also requires.
TEST(Help, ShowLongHelpFallsBackToItsAbout) {
    EXPECT_EQ(help_of({"show", "--help"}), R"(Read a saved message and its correlated answer without acknowledging.

Usage: mivak show [OPTIONS] <MESSAGE_ID>

Arguments:
  <MESSAGE_ID>  Message UUID from inbox, sent or another command's result.

Options:
  -h, --help  Print help

Example: mivak --as alice show MESSAGE_ID
Only the sender or recipient can show a message. ack_at is its read mark;
reply is the correlated answer, with its own id and ack_at.
)");
}

// The --delivery help gains the [default: native] and [possible values: native, pull] suffixes.
// --session and --workspace stay out of the usage line, although a native peer needs them.
TEST(Help, PeerAddShowsDefaultsAndPossibleValues) {
    EXPECT_EQ(help_of({"peer", "add", "-h"}), R"(Register an immutable native or pull peer.

Usage: mivak peer add [OPTIONS] --harness <HARNESS> <NAME>

Arguments:
  <NAME>  Local name: 1–64 lowercase letters, digits, _ or -; start with a letter or digit.

Options:
      --harness <HARNESS>      Harness label. Native: codex, claude or opencode. Pull: any lowercase peer-style ID.
      --delivery <DELIVERY>    Native client notification, or inbox polling without a native session. [default: native] [possible values: native, pull]
      --session <SESSION>      Exact ID from discovery: Codex/Claude UUID or OpenCode ses... ID.
      --workspace <WORKSPACE>  Session workspace path; must match after resolving paths.
      --socket <SOCKET>        Codex only: explicit standalone app-server Unix socket. Omit to use native codex queue.
      --url <URL>              OpenCode only: loopback server URL (default: http://127.0.0.1:4096).
  -h, --help                   Print help

Examples, with the exact session ID and workspace from discovery:
  mivak peer add alice --harness codex --session SESSION_UUID --workspace /project
  mivak peer add bob --harness claude --session SESSION_UUID --workspace /project
  mivak peer add muse --harness opencode --session ses_ID --workspace /project --url http://127.0.0.1:4096
  mivak peer add helper --harness generic --delivery pull

Register both peers in the same database. Then run mivak peer check NAME.
)");
}

// receive takes both arguments and subcommands, so its usage gives two lines, one per form. The
// required connector words follow -- in the first form.
TEST(Help, ReceiveAndMcpShowTheirTrailingWords) {
    EXPECT_EQ(help_of({"receive", "-h"}), R"(Forward a remote watch stream to an existing Codex CLI session.

Usage: mivak receive [OPTIONS] --peer <PEER> --session <SESSION> --workspace <WORKSPACE> --state <STATE> -- <CONNECTOR>...
       mivak receive <COMMAND>

Commands:
  status  Inspect saved receipts and the local Codex target without waking it.
  rebind  Bind stopped receiver state to a replacement socket hosting the same session.

Arguments:
  <CONNECTOR>...  Fixed watch executable and arguments, after --; no shell.

Options:
      --peer <PEER>            Mailbox peer the remote watch runs as.
      --session <SESSION>      Existing Codex session UUID to notify.
      --workspace <WORKSPACE>  That session's workspace path.
      --state <STATE>          Private receiver directory. Keep it across reconnects and restarts.
      --mcp-command <PATH>     Absolute executable for the same fixed MCP mailbox. Recheck each message before waking; no arguments or shell. Keep this binding across restarts.
      --codex-socket <PATH>    Explicit local Codex app-server Unix socket hosting this session. Use its existing native adapter instead of codex queue; never fall back to another server.
  -h, --help                   Print help
)");
    // mcp's connector is optional and shown in brackets, unlike receive's required one. --connect
    // is a flag with no value name.
    EXPECT_EQ(help_of({"mcp", "-h"}), R"(Expose this peer's mailbox tools over MCP stdio.

Usage: mivak mcp [OPTIONS] [-- <CONNECTOR>...]

Arguments:
  [CONNECTOR]...  Owner-configured executable and arguments; executed directly, without a shell.

Options:
      --connect                   Connect to a fixed remote mivak MCP endpoint per call. Put its command after --; do not pass local --db or --as.
      --catalog <CATALOG>         Expose the fixed published catalogue binding in the MCP handshake; local mode only.
      --expect-catalog <CATALOG>  Private expected catalogue binding; reject a changed endpoint before every tool call.
  -h, --help                      Print help
)");
    // Words after "--" are values, so a help word there is not a help request.
    EXPECT_EQ(std::get<Mcp>(accepted({"mcp", "--connect", "--", "cmd", "--help"}).cli.command).connector,
              (Words{"cmd", "--help"}));
}

// Walks the whole grammar, so every command keeps the page layout, including commands that have no
// exact-text test. The layout is: about text, blank line, usage line, argument help in the body,
// and after-help last.
TEST(Help, EveryCommandShowsItsTextsInBothForms) {
    // The lambda is held in a std::function because a lambda cannot name itself, and the recursive
    // call below needs it. Capturing by reference reaches check itself.
    std::function<void(const CommandDef&, Words)> check = [&](const CommandDef& command, Words path) {
        // Each failure is labelled with the quoted words of the command path, as joined builds
        // them.
        SCOPED_TRACE(joined(path));
        Words short_form = path;
        short_form.push_back("-h");
        Words long_form = path;
        long_form.push_back("--help");
        std::string short_help = help_of(short_form);
        std::string long_help = help_of(long_form);
        // The about text must be followed directly by a blank line and the usage line. Example:
        // send gives "Save a request and attempt one notification." then a blank line and "Usage:
        // mivak send ...".
        EXPECT_TRUE(short_help.starts_with(command.about + "\n\nUsage: mivak")) << short_help;
        // When long_about is empty, the long form falls back to about, as the show page above
        // shows.
        EXPECT_TRUE(long_help.starts_with(command.long_about.value_or(command.about) + "\n\nUsage: mivak"))
            << long_help;
        // When a command has after-help, it closes both forms after a blank line, with exactly one
        // final newline.
        if (command.after_help) {
            EXPECT_TRUE(short_help.ends_with("\n\n" + *command.after_help + "\n"));
            EXPECT_TRUE(long_help.ends_with("\n\n" + *command.after_help + "\n"));
        }
        // Only the short form is searched for each argument's help text. arg.id names the argument
        // in a failure.
        for (const ArgDef& arg : command.args) EXPECT_NE(short_help.find(arg.help), std::string::npos) << arg.id;
        for (const CommandDef& sub : command.subcommands) {
            // The two spaces on each side match the name as an entry in the Commands column rather
            // than as part of other text, as in "  catalog  Publish" on the root page.
            EXPECT_NE(short_help.find("  " + sub.name + "  "), std::string::npos) << sub.name;
            Words sub_path = path;
            sub_path.push_back(sub.name);
            // Recursion carries the growing path, so peer add is checked as peer add -h and as
            // peer add --help.
            check(sub, sub_path);
        }
    };
    // The walk starts at the root with an empty path, which also checks the root page in both
    // forms.
    check(program_grammar(), {});
}

// An error page reuses the usage of the deepest command reached, not the root's.
TEST(Help, RefusalsShowTheUsageOfTheCommandConcerned) {
    // A missing positional is listed by its value name, followed by peer check's own usage and the
    // try '--help' hint.
    EXPECT_EQ(refused({"peer", "check"}).text, R"(error: the following required arguments were not provided:
  <NAME>

Usage: mivak peer check [OPTIONS] <NAME>

For more information, try '--help'.
)");
    // receive's options make the status subcommand a conflict, and both of receive's usage lines
    // are shown.
    EXPECT_EQ(refused({"receive", "--peer", "bob", "status"}).text,
              R"(error: the subcommand 'status' cannot be used with '--peer <PEER>'

Usage: mivak receive [OPTIONS] --peer <PEER> --session <SESSION> --workspace <WORKSPACE> --state <STATE> -- <CONNECTOR>...
       mivak receive <COMMAND>

For more information, try '--help'.
)");
}

}  // namespace
}  // namespace mivak::cli
