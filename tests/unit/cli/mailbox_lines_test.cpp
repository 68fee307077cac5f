// Accepted and refused lines of the mailbox commands and the root options.
#include <cmath>

#include "line_support.hpp"

namespace mivak::cli {
namespace {

using namespace testing;

// Root options are read only before the command name. Their values land in cli, while command_path
// names the chosen command.
TEST(RootLine, ReadsDbAndActorBeforeTheCommand) {
    ParsedLine line = accepted({"--db", "/tmp/mail.sqlite3", "--as", "alice", "inbox"});
    EXPECT_EQ(line.cli.db, "/tmp/mail.sqlite3");
    EXPECT_EQ(line.cli.actor, "alice");
    EXPECT_FALSE(line.cli.version);
    EXPECT_EQ(line.command_path, "inbox");

    // An explicitly empty value is kept as an empty string. An option that is absent stays nullopt
    // instead.
    EXPECT_EQ(accepted({"--db", "", "inbox"}).cli.db, "");
    // The = form attaches its value, even an empty one, without consuming the next word.
    EXPECT_EQ(accepted({"--db=", "--as=bob", "inbox"}).cli.db, "");
    EXPECT_EQ(accepted({"--db=", "--as=bob", "inbox"}).cli.actor, "bob");
    EXPECT_EQ(accepted({"inbox"}).cli.db, std::nullopt);
    // A lone dash is taken as a value, unlike a word such as -x after --message in the refusals
    // below.
    EXPECT_EQ(accepted({"--db", "-", "inbox"}).cli.db, "-");
}

// --version is answered as soon as it is met at the root. A later command, its arguments or an
// unknown word are never examined, and a --db given before it changes nothing.
TEST(RootLine, VersionEndsTheParseBeforeTheCommand) {
    for (const Words& args : {Words{"--version"}, Words{"--version", "send", "bob"}, Words{"--db", "x", "--version", "bogus"}}) {
        SCOPED_TRACE(joined(args));
        LineOutcome outcome = refused(args);
        EXPECT_EQ(outcome.kind, LineOutcome::Kind::version);
        EXPECT_EQ(outcome.text, "mivak 0.13.0\n");
    }
}

// A tool call uses a different entry point, where --version is only recorded and not answered, so
// the line must still name a command.
TEST(RootLine, VersionIsAnOrdinaryFlagInAToolCall) {
    LineResult alone = parse_tool_call(Words{"--version"});
    ASSERT_TRUE(std::holds_alternative<LineOutcome>(alone));
    EXPECT_EQ(std::get<LineOutcome>(alone).kind, LineOutcome::Kind::error);
    // With nothing after it, the line fails for a missing subcommand, just as an empty line does
    // at start-up.
    EXPECT_EQ(std::get<LineOutcome>(alone).detail, ErrorKind::missing_subcommand);
    LineResult followed = parse_tool_call(Words{"--version", "inbox"});
    ASSERT_TRUE(std::holds_alternative<ParsedLine>(followed));
    EXPECT_EQ(std::get<ParsedLine>(followed).command_path, "inbox");
    // The flag survives in cli.version for the caller to act on.
    EXPECT_TRUE(std::get<ParsedLine>(followed).cli.version);
}

// Each line must be refused with an error whose text starts with "error: ". help is not a built-in
// subcommand and -V means nothing. Root options given after the command are unknown there. An
// option followed by another option counts as missing its value.
TEST(RootLine, Refusals) {
    expect_refusals({
        {{}, ErrorKind::missing_subcommand},
        {{"help"}, ErrorKind::invalid_subcommand},
        {{"bogus"}, ErrorKind::invalid_subcommand},
        {{"send", "--version"}, ErrorKind::unknown_argument},
        {{"-V"}, ErrorKind::unknown_argument},
        {{"--version=1"}, ErrorKind::unexpected_value},
        {{"inbox", "--db", "x"}, ErrorKind::unknown_argument},
        {{"inbox", "--as", "x"}, ErrorKind::unknown_argument},
        {{"--db", "a", "--db", "b", "inbox"}, ErrorKind::repeated_argument},
        {{"--db"}, ErrorKind::missing_value},
        {{"--db", "--as", "x", "inbox"}, ErrorKind::missing_value},
        {{"--db", "\xff", "inbox"}, ErrorKind::invalid_utf8},
        {{"show", "a\xc3"}, ErrorKind::invalid_utf8},
        {{"\xed\xa0\x80"}, ErrorKind::invalid_utf8},
    });
    EXPECT_NE(refused({}).text.find("requires a subcommand"), std::string::npos);
}

// These are the defaults when only the recipient and the message are given.
TEST(MailboxLines, SendReadsItsFieldsAndDefaults) {
    Send send = mailbox<Send>({"send", "bob", "--message", "hi"});
    EXPECT_EQ(send.recipient, "bob");
    EXPECT_EQ(send.id, std::nullopt);
    EXPECT_EQ(send.source.message, "hi");
    EXPECT_EQ(send.source.message_file, std::nullopt);
    EXPECT_FALSE(send.no_notify);
    EXPECT_EQ(send.wait, 0);

    // Options and the positional recipient may come in any order. The message file path is kept as
    // text without opening the file. The wait word 1e1 is read in exponent form as 10.
    send = mailbox<Send>({"send", "--id", "X", "--message-file", "/no/such/file", "bob", "--no-notify", "--wait", "1e1"});
    EXPECT_EQ(send.id, "X");
    EXPECT_EQ(send.source.message, std::nullopt);
    EXPECT_EQ(send.source.message_file, "/no/such/file");
    EXPECT_TRUE(send.no_notify);
    EXPECT_EQ(send.wait, 10);
}

// Message text is stored exactly as given. Nothing is trimmed and the grammar accepts the empty
// string. After =, a leading dash or a second = is part of the value.
TEST(MailboxLines, SendMessageValues) {
    struct Case {
        Words args;
        std::string body;
    };
    for (const Case& c : std::vector<Case>{
             {{"send", "bob", "--message=-x"}, "-x"},
             {{"send", "bob", "--message", "-"}, "-"},
             {{"send", "bob", "--message", ""}, ""},
             {{"send", "bob", "--message=a=b"}, "a=b"},
             {{"send", "bob", "--message", "  padded  "}, "  padded  "},
         }) {
        SCOPED_TRACE(joined(c.args));
        EXPECT_EQ(mailbox<Send>(c.args).source.message, c.body);
    }
}

// Wait seconds parse as a signed double. Exponents, a missing digit on either side of the point
// and infinity words are accepted. Out-of-range values saturate: 1e400 becomes infinity and 1e-400
// becomes 0. The grammar applies no range, so -1000 is kept.
TEST(MailboxLines, FloatSecondsAcceptNegativeNumbersAndSpecialWords) {
    struct Case {
        Words args;
        double wait;
    };
    for (const Case& c : std::vector<Case>{
             {{"--wait", "-1"}, -1},
             {{"--wait", "-2.5"}, -2.5},
             {{"--wait", "-1e3"}, -1000},
             {{"--wait=-.5"}, -0.5},
             {{"--wait", "+3"}, 3},
             {{"--wait", "1."}, 1},
             {{"--wait", ".25"}, 0.25},
             {{"--wait", "1E+2"}, 100},
             {{"--wait", "1e400"}, INFINITY},
             {{"--wait", "-1e400"}, -INFINITY},
             {{"--wait", "1e-400"}, 0},
             {{"--wait", "inf"}, INFINITY},
             {{"--wait=-Infinity"}, -INFINITY},
         }) {
        // Each case is appended to a valid send, so only the wait value varies.
        Words args = {"send", "bob", "--message", "hi"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(joined(args));
        EXPECT_EQ(mailbox<Send>(args).wait, c.wait);
    }
    // NaN never compares equal to itself, so it is checked with isnan instead of EXPECT_EQ.
    EXPECT_TRUE(std::isnan(mailbox<Send>({"send", "bob", "--message", "hi", "--wait", "NaN"}).wait));
    // wait's --seconds defaults to 45, while send's --wait defaults to 0. Negative seconds are
    // kept as given.
    EXPECT_EQ(mailbox<Wait>({"wait", "R"}).seconds, 45);
    EXPECT_EQ(mailbox<Wait>({"wait", "R", "--seconds", "0"}).seconds, 0);
    EXPECT_EQ(mailbox<Wait>({"wait", "R", "--seconds", "-3"}).seconds, -3);
    EXPECT_EQ(mailbox<Wait>({"wait", "R"}).message_id, "R");
}

TEST(MailboxLines, OtherCommandsReadTheirRecords) {
    Reply reply = mailbox<Reply>({"reply", "R", "--message", "ok", "--no-notify"});
    EXPECT_EQ(reply.message_id, "R");
    EXPECT_EQ(reply.source.message, "ok");
    EXPECT_TRUE(reply.no_notify);
    EXPECT_EQ(mailbox<Show>({"show", "M"}).message_id, "M");
    EXPECT_EQ(mailbox<Ack>({"ack", "M"}).message_id, "M");
    // After --, a word starting with a dash is taken as the message ID. Without --, show -5 is
    // refused below as an unknown argument.
    EXPECT_EQ(mailbox<Show>({"show", "--", "-M"}).message_id, "-M");
    // These commands take no arguments. The calls only check that each line maps to the expected
    // alternative.
    mailbox<Migrate>({"migrate"});
    mailbox<Watch>({"watch"});

    Sent sent = mailbox<Sent>({"sent"});
    // sent holds limit and before_seq as text, with a text default of 20.
    EXPECT_EQ(sent.limit, "20");
    EXPECT_EQ(sent.before_seq, std::nullopt);
    EXPECT_FALSE(sent.bodies);
    sent = mailbox<Sent>({"sent", "--bodies", "--before-seq", "9", "--limit=5"});
    EXPECT_EQ(sent.limit, "5");
    EXPECT_EQ(sent.before_seq, "9");
    EXPECT_TRUE(sent.bodies);
}

// Integer options are held as trimmed text, not as numbers. The sign stays, and leading zeros
// stay. A value too large for a signed 64-bit integer is kept as written. Whitespace around the
// digits is removed, including the leading bytes and tab in the fifth case.
TEST(MailboxLines, IntegerTextIsTrimmedAndKeepsItsSign) {
    struct Case {
        Words args;
        std::string limit;
        std::optional<std::string> after_seq;
    };
    for (const Case& c : std::vector<Case>{
             {{}, "20", std::nullopt},
             {{"--limit", " 15 "}, "15", std::nullopt},
             {{"--limit", "+7"}, "+7", std::nullopt},
             {{"--limit", "-3"}, "-3", std::nullopt},
             {{"--limit", "\xc2\xa0" "8\t"}, "8", std::nullopt},
             {{"--limit", "00012345678901234567890"}, "00012345678901234567890", std::nullopt},
             {{"--after-seq", "0"}, "20", "0"},
             {{"--after-seq", "-1"}, "20", "-1"},
         }) {
        // Each case's words follow inbox. The empty case checks the defaults.
        Words args = {"inbox"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(joined(args));
        Inbox inbox = mailbox<Inbox>(args);
        EXPECT_EQ(inbox.limit, c.limit);
        EXPECT_EQ(inbox.after_seq, c.after_seq);
    }
}

// A refusal quotes the rejected value as received, without the trimming applied on success. A
// quote, a backslash, a newline and control characters are escaped, so odd input stays visible on
// one line. Other non-ASCII text is shown unchanged.
TEST(MailboxLines, IntegerTextRefusalQuotesTheValueAsReceived) {
    struct Case {
        std::string value;
        std::string quoted;
    };
    for (const Case& c : std::vector<Case>{
             {"1.5", "\"1.5\""},
             {"1e3", "\"1e3\""},
             {"+", "\"+\""},
             {"", "\"\""},
             {" 1 2", "\" 1 2\""},
             {"٣", "\"٣\""},
             {"a\"b\\c\n\x01", "\"a\\\"b\\\\c\\n\\u{1}\""},
             // Space separators other than the blank are escaped, so a value such as 1 000 with a
             // no-break space or an ideographic space reads apart from one with an ordinary blank.
             {"1\xc2\xa0" "000", "\"1\\u{a0}000\""},
             {"\xe3\x80\x80" "1 2\xe2\x80\xaf", "\"\\u{3000}1 2\\u{202f}\""},
         }) {
        SCOPED_TRACE(c.value);
        LineOutcome outcome = refused({"inbox", "--limit", c.value});
        EXPECT_EQ(outcome.detail, ErrorKind::invalid_value);
        // The trailing newline in the search makes the quoted value end that line of the message.
        EXPECT_NE(outcome.text.find("invalid integer value: " + c.quoted + "\n"), std::string::npos) << outcome.text;
    }
}

// Two message sources conflict. A dash-led value word, or the word --, counts as missing. Flags
// take no =value and no option repeats. As separate words, -inf, -1e and -1e-3 leave --wait
// without a value, although -1 and -1e3 were accepted above. A second positional is unknown.
TEST(MailboxLines, Refusals) {
    expect_refusals({
        {{"send", "bob"}, ErrorKind::missing_required_argument},
        {{"reply", "R"}, ErrorKind::missing_required_argument},
        {{"send", "--message", "hi"}, ErrorKind::missing_required_argument},
        {{"send", "bob", "--message", "a", "--message-file", "b"}, ErrorKind::argument_conflict},
        {{"reply", "R", "--message", "a", "--message-file", "b"}, ErrorKind::argument_conflict},
        {{"send", "bob", "--message", "-x"}, ErrorKind::missing_value},
        {{"send", "bob", "--message", "--"}, ErrorKind::missing_value},
        {{"send", "bob", "--message", "hi", "--id"}, ErrorKind::missing_value},
        {{"send", "bob", "--message", "hi", "--id", "-1"}, ErrorKind::missing_value},
        {{"send", "bob", "--message", "a", "--message", "b"}, ErrorKind::repeated_argument},
        {{"send", "bob", "--message", "hi", "--no-notify", "--no-notify"}, ErrorKind::repeated_argument},
        {{"send", "bob", "--message", "hi", "--no-notify=yes"}, ErrorKind::unexpected_value},
        {{"send", "bob", "--message", "hi", "--wait", "abc"}, ErrorKind::invalid_value},
        {{"send", "bob", "--message", "hi", "--wait", ""}, ErrorKind::invalid_value},
        {{"send", "bob", "--message", "hi", "--wait", " 1"}, ErrorKind::invalid_value},
        {{"send", "bob", "--message", "hi", "--wait", "0x10"}, ErrorKind::invalid_value},
        {{"send", "bob", "--message", "hi", "--wait", "-inf"}, ErrorKind::missing_value},
        {{"send", "bob", "--message", "hi", "--wait", "-1e"}, ErrorKind::missing_value},
        {{"send", "bob", "--message", "hi", "--wait", "-1e-3"}, ErrorKind::missing_value},
        {{"send", "bob", "carol", "--message", "hi"}, ErrorKind::unknown_argument},
        {{"send", "bob", "--message", "hi", "--bogus"}, ErrorKind::unknown_argument},
        {{"wait"}, ErrorKind::missing_required_argument},
        {{"wait", "R", "--seconds", "x"}, ErrorKind::invalid_value},
        {{"show"}, ErrorKind::missing_required_argument},
        {{"show", "a", "b"}, ErrorKind::unknown_argument},
        {{"show", "-5"}, ErrorKind::unknown_argument},
        {{"ack"}, ErrorKind::missing_required_argument},
        {{"inbox", "--limit", "1.5"}, ErrorKind::invalid_value},
        {{"inbox", "--limit", "20", "--limit", "20"}, ErrorKind::repeated_argument},
        {{"inbox", "--after-seq", "x"}, ErrorKind::invalid_value},
        {{"sent", "--before-seq", ""}, ErrorKind::invalid_value},
        {{"sent", "--bodies=true"}, ErrorKind::unexpected_value},
        {{"watch", "x"}, ErrorKind::unknown_argument},
        {{"migrate", "--all"}, ErrorKind::unknown_argument},
        {{"peer"}, ErrorKind::missing_subcommand},
    });
}

}  // namespace
}  // namespace mivak::cli
