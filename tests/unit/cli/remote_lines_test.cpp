// Accepted and refused lines of catalog, mcp and receive.
#include "line_support.hpp"

namespace mivak::cli {
namespace {

using namespace testing;

// The shortest publish line the parser accepts: the config, the peer as a positional word, and the
// required name and role. Every optional flag is left at its default, so tests can append one
// option and see only its effect.
Words publish_line() { return {"catalog", "publish", "--config", "c.json", "alice", "--name", "N", "--role", "R"}; }

// Takes the line by value and appends the extra words at its end, so each call starts from a fresh
// copy of the base line. The appended options come after the positional peer, so these tests also
// show that options may follow it.
Words with(Words line, const Words& more) {
    line.insert(line.end(), more.begin(), more.end());
    return line;
}

// The first parse pins the defaults an omitted option leaves: device name "mivak device", no
// profile id and port 22.
TEST(CatalogLines, PublishAndUnpublish) {
    Publish publish = catalog<Publish>(publish_line());
    EXPECT_EQ(publish.config, "c.json");
    EXPECT_EQ(publish.peer, "alice");
    EXPECT_EQ(publish.name, "N");
    EXPECT_EQ(publish.role, "R");
    EXPECT_EQ(publish.device_name, "mivak device");
    EXPECT_EQ(publish.profile_id, std::nullopt);
    EXPECT_EQ(publish.ssh_port, 22);

    // An empty word after --device-name is kept as the empty string rather than read as a missing
    // value. Port 65535 is the highest port accepted; 65536 is refused below.
    publish = catalog<Publish>(with(publish_line(), {"--ssh-port", "65535", "--profile-id", "P", "--device-name", ""}));
    EXPECT_EQ(publish.ssh_port, 65535);
    EXPECT_EQ(publish.profile_id, "P");
    EXPECT_EQ(publish.device_name, "");
    // A leading plus sign is taken as part of the number, so "+2222" parses to 2222. A leading
    // minus is not: "-1" is refused in the list below as a missing value, not as an invalid one.
    EXPECT_EQ(catalog<Publish>(with(publish_line(), {"--ssh-port", "+2222"})).ssh_port, 2222);

    // The profile id is taken as written; its form is not checked here, so "not-a-uuid" passes
    // through unchanged.
    Unpublish unpublish = catalog<Unpublish>({"catalog", "unpublish", "--config", "c", "not-a-uuid"});
    EXPECT_EQ(unpublish.config, "c");
    EXPECT_EQ(unpublish.profile_id, "not-a-uuid");
    EXPECT_EQ(catalog<Export>({"catalog", "export", "--config", "c"}).config, "c");
    // The joined form "--config=c" is read the same as the two-word form.
    EXPECT_EQ(catalog<Serve>({"catalog", "serve", "--config=c"}).config, "c");
}

// Advertise needs --interface, and --seconds defaults to 0. The range tops out at 86400: that
// value is accepted here and 86401 is refused below.
TEST(CatalogLines, AdvertiseDiscoverConnect) {
    Advertise advertise = catalog<Advertise>({"catalog", "advertise", "--config", "c", "--interface", "eth0"});
    EXPECT_EQ(advertise.interface, "eth0");
    EXPECT_EQ(advertise.seconds, 0u);
    EXPECT_EQ(catalog<Advertise>({"catalog", "advertise", "--config", "c", "--interface", "e", "--seconds", "86400"})
                  .seconds,
              86400u);

    // With --via tailscale no interface is required. The Tailscale binary and socket paths get the
    // defaults shown, and the wait defaults to 5 seconds.
    Browse browse = catalog<Browse>({"catalog", "discover", "--trust", "t", "--via", "tailscale"});
    EXPECT_EQ(browse.trust, "t");
    EXPECT_EQ(browse.interface, std::nullopt);
    EXPECT_EQ(browse.via, "tailscale");
    EXPECT_EQ(browse.tailscale_binary, "/usr/bin/tailscale");
    EXPECT_EQ(browse.tailscale_socket, "/var/run/tailscale/tailscaled.sock");
    EXPECT_EQ(browse.seconds, 5u);

    // Giving only --interface leaves via at "lan". A "lan" line with no interface is refused below
    // as missing a required argument.
    browse = catalog<Browse>({"catalog", "discover", "--trust", "t", "--interface", "eth0"});
    EXPECT_EQ(browse.via, "lan");
    EXPECT_EQ(browse.interface, "eth0");
    // An interface is also accepted alongside --via ssh, not only for lan and bluetooth.
    EXPECT_EQ(catalog<Browse>({"catalog", "discover", "--trust", "t", "--via", "ssh", "--interface", "wlan0"}).interface,
              "wlan0");
    // Thirty seconds is the largest wait accepted; the refusals below turn away 0 and 31, so the
    // range is 1 to 30.
    EXPECT_EQ(catalog<Browse>({"catalog", "discover", "--trust", "t", "--via", "bluetooth", "--interface", "bnep0",
                               "--seconds", "30"})
                  .seconds,
              30u);

    // The profile is a positional word and may hold a space. Connect carries its discovery options
    // in a nested browse value, so the same via, interface and seconds rules apply to it, as the
    // refusals with 31 seconds show.
    Connect connect = catalog<Connect>({"catalog", "connect", "Profile Name", "--trust", "t", "--via", "ssh"});
    EXPECT_EQ(connect.profile, "Profile Name");
    EXPECT_EQ(connect.browse.via, "ssh");
    EXPECT_EQ(connect.browse.interface, std::nullopt);
}

// Each entry pairs a whole command line with the error kind the parser must report. Where one line
// breaks several rules, the kind listed is the one the parser reports first.
TEST(CatalogLines, Refusals) {
    // Port words refused as invalid are 0, 65536, "22a" and a number too big for any integer type.
    // "--via" values are case-sensitive, so "LAN" is invalid. A root option such as --db placed
    // between "catalog" and its subcommand is an unknown argument. Repeating --config is reported
    // as a repeat, not as a later value winning.
    expect_refusals({
        {{"catalog"}, ErrorKind::missing_subcommand},
        {{"catalog", "bogus"}, ErrorKind::invalid_subcommand},
        {with(publish_line(), {"--ssh-port", "0"}), ErrorKind::invalid_value},
        {with(publish_line(), {"--ssh-port", "65536"}), ErrorKind::invalid_value},
        {with(publish_line(), {"--ssh-port", "22a"}), ErrorKind::invalid_value},
        {with(publish_line(), {"--ssh-port", "99999999999999999999999"}), ErrorKind::invalid_value},
        {with(publish_line(), {"--ssh-port", "-1"}), ErrorKind::missing_value},
        {{"catalog", "publish", "--config", "c", "alice", "--name", "N"}, ErrorKind::missing_required_argument},
        {{"catalog", "unpublish", "--config", "c"}, ErrorKind::missing_required_argument},
        {{"catalog", "export", "--config", "a", "--config", "b"}, ErrorKind::repeated_argument},
        {{"catalog", "serve"}, ErrorKind::missing_required_argument},
        {{"catalog", "serve", "--config", "c", "extra"}, ErrorKind::unknown_argument},
        {{"catalog", "advertise", "--config", "c"}, ErrorKind::missing_required_argument},
        {{"catalog", "advertise", "--config", "c", "--interface", "e", "--seconds", "86401"}, ErrorKind::invalid_value},
        {{"catalog", "discover", "--trust", "t"}, ErrorKind::missing_required_argument},
        {{"catalog", "discover", "--trust", "t", "--via", "lan"}, ErrorKind::missing_required_argument},
        {{"catalog", "discover", "--trust", "t", "--via", "bluetooth"}, ErrorKind::missing_required_argument},
        {{"catalog", "discover", "--trust", "t", "--via", "LAN", "--interface", "e"}, ErrorKind::invalid_value},
        {{"catalog", "discover", "--trust", "t", "--via", "wifi"}, ErrorKind::invalid_value},
        {{"catalog", "discover", "--trust", "t", "--via", "ssh", "--seconds", "0"}, ErrorKind::invalid_value},
        {{"catalog", "discover", "--trust", "t", "--via", "ssh", "--seconds", "31"}, ErrorKind::invalid_value},
        {{"catalog", "connect", "--trust", "t", "--via", "ssh"}, ErrorKind::missing_required_argument},
        {{"catalog", "connect", "P", "--trust", "t", "--via", "ssh", "--seconds", "31"}, ErrorKind::invalid_value},
        {{"catalog", "connect", "P", "--trust", "t"}, ErrorKind::missing_required_argument},
        {{"catalog", "--db", "x", "export", "--config", "c"}, ErrorKind::unknown_argument},
    });
}

// Everything after the first "--" becomes the connector, word for word. --connect needs a
// non-empty connector. A connector or --expect-catalog given without --connect is refused, and
// --catalog cannot be combined with --connect.
TEST(McpLines, ConnectorWordsAfterTheSeparator) {
    // Names the command<Mcp> instantiation once so the calls below read as mcp(line).
    auto mcp = command<Mcp>;
    Mcp plain = mcp({"mcp"});
    EXPECT_FALSE(plain.connect);
    EXPECT_TRUE(plain.connector.empty());
    EXPECT_EQ(plain.catalog, std::nullopt);
    EXPECT_EQ(plain.expect_catalog, std::nullopt);

    // "-p" and "2222" come after the separator, so they are kept in the connector and never read
    // as mcp options.
    Mcp remote = mcp({"mcp", "--connect", "--", "ssh", "-p", "2222", "host"});
    EXPECT_TRUE(remote.connect);
    EXPECT_EQ(remote.connector, (Words{"ssh", "-p", "2222", "host"}));

    // Only the first "--" separates. The later "--" and "--help" are ordinary connector words, and
    // --help does not trigger mcp's own help.
    Mcp expecting = mcp({"mcp", "--connect", "--expect-catalog", "b.json", "--", "cmd", "--", "--help"});
    EXPECT_EQ(expecting.expect_catalog, "b.json");
    EXPECT_EQ(expecting.connector, (Words{"cmd", "--", "--help"}));
    EXPECT_EQ(mcp({"mcp", "--catalog", "c.json"}).catalog, "c.json");
    // The root options stand before the command; refusing them for mcp is start-up's part.
    EXPECT_EQ(accepted({"--db", "x", "mcp"}).cli.db, "x");

    // A bare "ssh" before any separator is an unknown argument. --db after "mcp" is refused, even
    // though the same option is accepted before the command name.
    expect_refusals({
        {{"mcp", "--connect"}, ErrorKind::missing_required_argument},
        {{"mcp", "--connect", "--"}, ErrorKind::missing_required_argument},
        {{"mcp", "--", "ssh"}, ErrorKind::missing_required_argument},
        {{"mcp", "--expect-catalog", "b.json"}, ErrorKind::missing_required_argument},
        {{"mcp", "--catalog", "c", "--connect", "--", "x"}, ErrorKind::argument_conflict},
        {{"mcp", "ssh"}, ErrorKind::unknown_argument},
        {{"mcp", "--db", "x"}, ErrorKind::unknown_argument},
        {{"mcp", "--connect", "--connect", "--", "x"}, ErrorKind::repeated_argument},
    });
}

// A complete watch line: the four required options, then "--" and a two-word connector. The tests
// below cut it at fixed positions: "--state" and "/st" are words 7 and 8, and the last three words
// are the separator and the connector.
Words watch_line() {
    return {"receive", "--peer", "bob", "--session", "S", "--workspace", "/w", "--state", "/st", "--", "ssh", "host"};
}

// A receive line is either the watch form (options and a connector, no subcommand) or a status or
// rebind subcommand. The result holds exactly one of watch and command, and the other stays empty.
TEST(ReceiveLines, WatchArgumentsOrASubcommand) {
    auto receive = command<Receive>;
    Receive watch = receive(watch_line());
    EXPECT_EQ(watch.command, std::nullopt);
    ASSERT_TRUE(watch.watch);
    EXPECT_EQ(watch.watch->peer, "bob");
    EXPECT_EQ(watch.watch->session, "S");
    EXPECT_EQ(watch.watch->workspace, "/w");
    EXPECT_EQ(watch.watch->state, "/st");
    EXPECT_EQ(watch.watch->mcp_command, std::nullopt);
    EXPECT_EQ(watch.watch->codex_socket, std::nullopt);
    EXPECT_EQ(watch.watch->connector, (Words{"ssh", "host"}));

    Words optional = watch_line();
    // Inserting right after "receive" puts the optional options before the required ones, so
    // option order does not matter. The empty --mcp-command is kept as an empty string, and the
    // relative socket path is kept as written.
    optional.insert(optional.begin() + 1, {"--mcp-command", "", "--codex-socket", "rel.sock"});
    watch = receive(optional);
    EXPECT_EQ(watch.watch->mcp_command, "");
    EXPECT_EQ(watch.watch->codex_socket, "rel.sock");

    Receive status = receive({"receive", "status", "--state", "/st"});
    EXPECT_EQ(status.watch, std::nullopt);
    ASSERT_TRUE(status.command && std::holds_alternative<Status>(*status.command));
    EXPECT_EQ(std::get<Status>(*status.command).state, "/st");
    // The joined "--state=/st" form works for subcommands too. The next line shows that the
    // command path joins the command and subcommand words with a space.
    Receive rebind = receive({"receive", "rebind", "--state=/st"});
    ASSERT_TRUE(rebind.command && std::holds_alternative<Rebind>(*rebind.command));
    EXPECT_EQ(accepted({"receive", "rebind", "--state", "/st"}).command_path, "receive rebind");

    Words no_connector = watch_line();
    // Cuts the 12-word line to 9 by dropping "--", "ssh" and "host", leaving the watch options
    // with no connector.
    no_connector.resize(no_connector.size() - 3);
    Words no_state = watch_line();
    // Erases words 7 and 8 (the end iterator is exclusive), which removes "--state /st" and keeps
    // everything else.
    no_state.erase(no_state.begin() + 7, no_state.begin() + 9);
    // Watch options placed before a subcommand conflict with it, while the same option after the
    // subcommand is simply unknown there. "watch" is not a subcommand word, and a connector given
    // without "--" is an unknown argument.
    expect_refusals({
        {{"receive"}, ErrorKind::missing_required_argument},
        {no_connector, ErrorKind::missing_required_argument},
        {no_state, ErrorKind::missing_required_argument},
        {{"receive", "rebind"}, ErrorKind::missing_required_argument},
        {{"receive", "status"}, ErrorKind::missing_required_argument},
        {{"receive", "--peer", "bob", "status", "--state", "/st"}, ErrorKind::argument_conflict},
        {{"receive", "status", "--state", "/st", "--peer", "bob"}, ErrorKind::unknown_argument},
        {{"receive", "status", "--state", "/st", "--", "x"}, ErrorKind::unknown_argument},
        {{"receive", "watch"}, ErrorKind::invalid_subcommand},
        {{"receive", "--peer", "bob", "ssh"}, ErrorKind::unknown_argument},
        {{"receive", "--as", "bob", "status", "--state", "/st"}, ErrorKind::unknown_argument},
    });
}

}  // namespace
}  // namespace mivak::cli
