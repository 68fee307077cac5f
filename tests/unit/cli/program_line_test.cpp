// The three uses of the grammar: start-up, tool-call checking and the tool description walk.
#include <gmock/gmock.h>

#include "cli/parser.hpp"
#include "line_support.hpp"

namespace mivak::cli {
namespace {

using namespace testing;

// At start-up the first word is the program name. Its directory part is dropped and the rest
// appears in usage lines, here in the usage of peer, which lacks its subcommand.
TEST(ProgramLine, StartUpShowsTheProgramNameFromTheFirstWord) {
    LineResult result = parse_command_line(Words{"/usr/local/bin/mivak-dev", "peer"});
    ASSERT_TRUE(std::holds_alternative<LineOutcome>(result));
    const LineOutcome& outcome = std::get<LineOutcome>(result);
    EXPECT_EQ(outcome.kind, LineOutcome::Kind::error);
    EXPECT_EQ(outcome.detail, ErrorKind::missing_subcommand);
    EXPECT_NE(outcome.text.find("Usage: mivak-dev peer [OPTIONS] <COMMAND>"), std::string::npos) << outcome.text;

    // --version is answered at start-up with a version line, and program_version holds the same
    // number.
    result = parse_command_line(Words{"./mivak", "--version"});
    EXPECT_EQ(std::get<LineOutcome>(result).text, "mivak 0.13.0\n");
    EXPECT_EQ(program_version, "0.13.0");
}

// Accepted lines give command paths joined with spaces. Root options before the command do not
// enter the path.
TEST(ProgramLine, ToolCallsGiveTheCommandPathOrTheRenderedOutcome) {
    EXPECT_EQ(accepted({"inbox"}).command_path, "inbox");
    EXPECT_EQ(accepted({"peer", "list"}).command_path, "peer list");
    EXPECT_EQ(accepted({"catalog", "export", "--config", "c"}).command_path, "catalog export");
    EXPECT_EQ(accepted({"--as", "x", "mcp"}).command_path, "mcp");

    // Help and errors come back as outcomes with rendered text, and --help uses send's long about.
    LineOutcome help = refused({"send", "--help"});
    EXPECT_EQ(help.kind, LineOutcome::Kind::help);
    EXPECT_TRUE(help.text.starts_with("Save a request before attempting one notification.")) << help.text;
    EXPECT_NE(help.text.find("Usage: mivak send "), std::string::npos);
    EXPECT_EQ(refused({"peer", "add", "--help"}).kind, LineOutcome::Kind::help);
    // An empty line, or peer without a subcommand, is an error rather than a help answer.
    EXPECT_EQ(refused({}).kind, LineOutcome::Kind::error);
    EXPECT_EQ(refused({"peer"}).kind, LineOutcome::Kind::error);
}

// The tool description: usage lines of the allowed commands, found by walking the tree.
void collect(const CommandDef& node, const std::string& prefix, const std::vector<std::string>& allowed,
             std::string& out) {
    // Subcommands are visited in definition order, so the output follows the help order and not
    // the order of allowed. ack is listed first in allowed, yet it comes after show.
    for (const CommandDef& sub : node.subcommands) {
        std::string path = prefix + sub.name;
        // A command is offered only when its space-joined path appears exactly in allowed.
        if (std::find(allowed.begin(), allowed.end(), path) != allowed.end()) {
            out += path;
            // Only positional arguments, those with neither a long nor a short name, add their
            // value names, so the line reads "send RECIPIENT" without send's options.
            for (const ArgDef& arg : sub.args)
                if (arg.long_name.empty() && !arg.short_name)
                    for (const std::string& name : arg.value_names) out += " " + name;
            out += ": " + sub.about + "\n";
        }
        // Every subcommand is descended into, listed or not, so peer list is found although peer
        // itself is not offered.
        collect(sub, path + " ", allowed, out);
    }
}

TEST(ProgramLine, TheDescriptionWalkFindsTheOfferedCommandsInHelpOrder) {
    std::string lines;
    collect(program_grammar(), "",
            {"ack", "send", "wait", "show", "sent", "reply", "inbox", "peer list", "peer check"}, lines);
    EXPECT_EQ(lines,
              "peer list: List registered peer addresses.\n"
              "peer check NAME: Check a registered session's identity without messaging.\n"
              "send RECIPIENT: Save a request and attempt one notification.\n"
              "reply REQUEST_ID: Save an answer to an exact request.\n"
              "wait REQUEST_ID: Wait for an answer to a saved request.\n"
              "show MESSAGE_ID: Read a saved message and its correlated answer without acknowledging.\n"
              "ack MESSAGE_ID: Record that you read an incoming message. A question stays open until answered.\n"
              "inbox: List incoming work that remains open.\n"
              "sent: List outgoing messages and recover their IDs.\n");

    // No root option has a short name. Indexing the third root argument relies on the grammar's
    // definition order.
    CommandDef root = program_grammar();
    for (const ArgDef& arg : root.args) EXPECT_FALSE(arg.short_name) << arg.id;
    EXPECT_EQ(root.args[2].long_name, "as");
    EXPECT_EQ(root.args[2].value_names, std::vector<std::string>{"NAME"});
}

// Names must match exactly, so Send and the empty name are refused. peer, watch and migrate count
// as mailbox commands, while catalog, mcp and receive do not.
TEST(ProgramLine, IsMailboxCommand) {
    for (const char* name : {"ack", "peer", "send", "wait", "show", "sent", "reply", "inbox", "watch", "migrate"})
        EXPECT_TRUE(is_mailbox_command(name)) << name;
    for (const char* name : {"catalog", "mcp", "receive", "help", "Send", ""})
        EXPECT_FALSE(is_mailbox_command(name)) << name;
}

// Readers check what they read, although the parser already has.
TEST(Readers, ReportMissingPartsWithTheirOwnTexts) {
    // A hand-built root with the three root options but no subcommands. Parsing succeeds, so the
    // reader is what must notice the missing command.
    CommandDef bare = CommandDef("mivak")
                          .arg(version_flag("version", ""))
                          .arg(option("db", ""))
                          .arg(option_named("actor", "as", ""));
    auto matches = parse(bare, Words{"mivak"});
    ASSERT_TRUE(matches.ok());
    auto cli = read_cli_args(*matches);
    ASSERT_FALSE(cli.ok());
    EXPECT_EQ(cli.error().kind, ErrorKind::missing_subcommand);
    EXPECT_EQ(cli.error().text, "a subcommand is required but one was not provided");
    // render_read_error turns the reader's plain error into the usual error page, using the root
    // usage of the full program grammar.
    EXPECT_EQ(render_read_error(program_grammar(), "mivak", cli.error()).text,
              "error: a subcommand is required but one was not provided\n\nUsage: mivak [OPTIONS] <COMMAND>\n\n"
              "For more information, try '--help'.\n");

    // The builder is moved because subcommand consumes it. frob is known to this parser but to
    // none of the readers.
    CommandDef other = std::move(bare).subcommand(CommandDef("frob"));
    auto frob = parse(other, Words{"mivak", "frob"});
    ASSERT_TRUE(frob.ok());
    EXPECT_EQ(read_commands(*frob).error().text, "the subcommand 'frob' wasn't recognized");
    EXPECT_EQ(read_peer_commands(*frob).error().text, "the subcommand 'frob' wasn't recognized");
    EXPECT_EQ(read_catalog_commands(*frob).error().kind, ErrorKind::invalid_subcommand);

    // In this grammar the state option is optional, so its absence gets past the parser to
    // read_receive_state_args, which names it as required.
    CommandDef loose = CommandDef("receive").subcommand(CommandDef("status").arg(option("state", "")));
    auto status = parse(loose, Words{"receive", "status"});
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(read_receive_state_args(*status).error().text, "the following required argument was not provided: state");
}

// A reader that reads an argument as a type other than its definition, or reads an id never
// defined, ends the process with this message.
TEST(ReadersDeathTest, AccessWithAnotherTypeThanDefinedStopsTheProgram) {
    CommandDef grammar = program_grammar();
    auto matches = parse(grammar, Words{"mivak", "inbox"});
    ASSERT_TRUE(matches.ok());
    const Matches& inbox = *matches->subcommand_matches();
    // limit is held as text, as the inbox tests show, so reading it as float64 mismatches.
    EXPECT_DEATH(inbox.float64("limit"), "Mismatch between definition and access of `limit`. ");
    EXPECT_DEATH(inbox.text("bogus"), "Mismatch between definition and access of `bogus`. ");
}

}  // namespace
}  // namespace mivak::cli
