// Accepted and refused lines of the peer subcommands.
#include "line_support.hpp"

namespace mivak::cli {
namespace {

using namespace testing;

// Native delivery, the default, makes the grammar require --session and --workspace and list both
// in its refusal. Pull delivery needs neither.
TEST(PeerLines, AddNeedsANativeAddressUnlessDeliveryIsPull) {
    LineOutcome missing = refused({"peer", "add", "bob", "--harness", "claude"});
    EXPECT_EQ(missing.detail, ErrorKind::missing_required_argument);
    EXPECT_NE(missing.text.find("--session <SESSION>"), std::string::npos) << missing.text;
    EXPECT_NE(missing.text.find("--workspace <WORKSPACE>"), std::string::npos) << missing.text;
    // Naming native explicitly gives the same refusal text as leaving it to the default.
    EXPECT_EQ(refused({"peer", "add", "bob", "--harness", "claude", "--delivery", "native"}).text, missing.text);

    PeerAdd add = peer<PeerAdd>({"peer", "add", "bob", "--harness", "claude", "--delivery", "native", "--session",
                                 "S", "--workspace", "/w"});
    EXPECT_EQ(add.delivery, "native");
    EXPECT_EQ(add.session, "S");
    EXPECT_EQ(add.workspace, "/w");

    // codex with both --socket and --url is accepted: the grammar ties neither option to a
    // harness. The socket path keeps its ~ unexpanded.
    add = peer<PeerAdd>({"peer", "add", "bob", "--harness", "codex", "--session", "S", "--workspace", "/w",
                         "--socket", "~/s.sock", "--url", "u"});
    EXPECT_EQ(add.name, "bob");
    EXPECT_EQ(add.harness, "codex");
    EXPECT_EQ(add.delivery, "native");
    EXPECT_EQ(add.socket, "~/s.sock");
    EXPECT_EQ(add.url, "u");

    // A pull peer given no address options leaves all four unset.
    add = peer<PeerAdd>({"peer", "add", "relay", "--harness", "generic", "--delivery", "pull"});
    EXPECT_EQ(add.delivery, "pull");
    EXPECT_EQ(add.session, std::nullopt);
    EXPECT_EQ(add.workspace, std::nullopt);
    EXPECT_EQ(add.socket, std::nullopt);
    EXPECT_EQ(add.url, std::nullopt);

    // The handler, not the grammar, refuses an address on a pull peer.
    EXPECT_EQ(peer<PeerAdd>({"peer", "add", "relay", "--harness", "generic", "--delivery", "pull", "--session", "S"})
                  .session,
              "S");
    // The harness is free text here; its case is checked by the handler.
    EXPECT_EQ(peer<PeerAdd>({"peer", "add", "b", "--harness", "Codex", "--delivery", "pull"}).harness, "Codex");
    // Only the session is missing.
    LineOutcome only_session =
        refused({"peer", "add", "bob", "--harness", "claude", "--workspace", "/w"});
    // The trailing newline matches only an entry in the list of missing arguments. This confirms
    // that --workspace, once given, is no longer listed.
    EXPECT_EQ(only_session.text.find("--workspace <WORKSPACE>\n"), std::string::npos) << only_session.text;
}

// A flag-only list reads as all false until --all is given.
TEST(PeerLines, ListDiscoverCheckRetireRestore) {
    EXPECT_FALSE(peer<List>({"peer", "list"}).all);
    EXPECT_TRUE(peer<List>({"peer", "list", "--all"}).all);

    Discover discover = peer<Discover>({"peer", "discover"});
    EXPECT_EQ(discover.harness, std::nullopt);
    EXPECT_EQ(discover.workspace, std::nullopt);
    EXPECT_EQ(discover.codex_socket, std::nullopt);
    EXPECT_EQ(discover.opencode_url, std::nullopt);

    // Repeated --codex-socket values, given with a space or with =, gather into a list in order.
    // --opencode-url is a list as well.
    discover = peer<Discover>({"peer", "discover", "--harness", "codex", "--codex-socket", "a", "--workspace", "/w",
                               "--codex-socket=b"});
    EXPECT_EQ(discover.harness, "codex");
    EXPECT_EQ(discover.workspace, "/w");
    EXPECT_EQ(discover.codex_socket, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(discover.opencode_url, std::nullopt);
    EXPECT_EQ(peer<Discover>({"peer", "discover", "--opencode-url", "u"}).opencode_url, std::vector<std::string>{"u"});

    EXPECT_EQ(peer<Check>({"peer", "check", "bob"}).name, "bob");
    EXPECT_EQ(peer<Retire>({"peer", "retire", "bob"}).name, "bob");
    EXPECT_EQ(peer<Restore>({"peer", "restore", "bob"}).name, "bob");
    // A nested command's path joins its names with a space.
    EXPECT_EQ(accepted({"peer", "check", "bob"}).command_path, "peer check");
}

// --delivery values are matched case-sensitively. discover's --harness accepts only the three
// native labels, while add's is free text. Single options and flags may not repeat. A subcommand's
// options are unknown on peer itself.
TEST(PeerLines, Refusals) {
    expect_refusals({
        {{"peer", "add", "bob", "--harness", "claude", "--delivery", "Native", "--session", "S", "--workspace", "/w"},
         ErrorKind::invalid_value},
        {{"peer", "add", "bob", "--delivery", "pull"}, ErrorKind::missing_required_argument},
        {{"peer", "add", "--harness", "x", "--delivery", "pull"}, ErrorKind::missing_required_argument},
        {{"peer", "add", "bob", "--harness", "a", "--harness", "b", "--delivery", "pull"},
         ErrorKind::repeated_argument},
        {{"peer", "discover", "--harness", "generic"}, ErrorKind::invalid_value},
        {{"peer", "discover", "--harness", "codex", "--harness", "codex"}, ErrorKind::repeated_argument},
        {{"peer", "list", "--all=yes"}, ErrorKind::unexpected_value},
        {{"peer", "list", "--all", "--all"}, ErrorKind::repeated_argument},
        {{"peer", "check"}, ErrorKind::missing_required_argument},
        {{"peer", "retire"}, ErrorKind::missing_required_argument},
        {{"peer", "restore", "a", "b"}, ErrorKind::unknown_argument},
        {{"peer", "frob"}, ErrorKind::invalid_subcommand},
        {{"peer", "--all"}, ErrorKind::unknown_argument},
    });
    // The refusal lists the allowed harness values.
    LineOutcome generic = refused({"peer", "discover", "--harness", "generic"});
    EXPECT_NE(generic.text.find("[possible values: codex, claude, opencode]"), std::string::npos) << generic.text;
    EXPECT_NE(refused({"peer", "check"}).text.find("<NAME>"), std::string::npos);
}

}  // namespace
}  // namespace mivak::cli
