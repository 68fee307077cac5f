/*
 * Tests DeviceRoute, which turns a trusted device, an IPv4 address and a route kind into an ssh
 * command line and can recheck that the route still holds. The cases cover the exact argument
 * vector for plain, interface-bound and Tailscale-proxy routes, shell and percent quoting of
 * proxy-command words, dotted-decimal printing, and the two parsers recheck relies on:
 * check_route_lookup for kernel route JSON and check_tailscale_binding for a parsed Tailscale
 * status. The RouteRecheck fixture puts a fake client script and an unused socket in a temp
 * directory, so recheck runs a real process whose arguments and exit status the test controls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "catalog/route/device_route.hpp"
#include "catalog/route/route_checks.hpp"
#include "catalog/stop_flags.hpp"
#include "device_fixture.hpp"
#include "../os/temp_dir.hpp"

namespace mivak {
namespace {

using test::sample_trusted_device;

// Packs four octets most significant first: address_of(192, 168, 1, 20) is 0xC0A80114.
constexpr Ipv4Address address_of(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// Every route ends with these 36 words: 17 "-o" option pairs, then the address and the remote
// command. HostKeyAlias is built from the device id, so the host key is checked against the same
// known_hosts entry whatever address the device is reached on.
std::vector<std::string> fixed_tail(const std::string& address, const std::string& remote_command) {
    return {"-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=yes", "-o", "GlobalKnownHostsFile=/dev/null", "-o", "ForwardAgent=no",
            "-o", "ForwardX11=no", "-o", "ClearAllForwardings=yes", "-o", "ControlMaster=no",
            "-o", "ControlPath=none", "-o", "ControlPersist=no", "-o", "ConnectTimeout=3",
            "-o", "ConnectionAttempts=1", "-o", "ServerAliveInterval=2", "-o", "ServerAliveCountMax=1",
            "-o", "UserKnownHostsFile=/home/alice/.config/mivak/known_hosts",
            "-o", "HostKeyAlias=mivak-7c9e6679-7425-40de-944b-e07fc1f90ae7",
            address, remote_command};
}

std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(RouteSshCommand, EveryKindGivesTheFixedCommandLine) {
    std::vector<std::string> head_22{"/usr/bin/ssh", "-F", "/dev/null", "-T", "-p", "22",
                                     "-i", "/home/alice/.ssh/id_ed25519", "-l", "alice"};
    std::vector<std::string> head_2222 = head_22;
    // Index 5 is the port word after "-p".
    head_2222[5] = "2222";
    struct Case {
        const char* name;
        DeviceRoute route;
        const char* remote_command;
        std::vector<std::string> expected;
    } cases[] = {
        {"plain", DeviceRoute(sample_trusted_device(), address_of(192, 168, 1, 20), PlainRoute{}), "catalog",
         joined(head_22, fixed_tail("192.168.1.20", "catalog"))},
        {"bound lan", DeviceRoute(sample_trusted_device(2222), address_of(10, 0, 0, 7), BoundInterfaceRoute{"wlan0", {}}), "mcp",
         joined(joined(head_2222, {"-B", "wlan0"}), fixed_tail("10.0.0.7", "mcp"))},
        {"bound bluetooth",
         DeviceRoute(sample_trusted_device(), address_of(10, 0, 0, 7),
                     BoundInterfaceRoute{"bnep0", PanBinding{"0b9e6679-7425-40de-944b-e07fc1f90ae7", "AA:BB:CC:DD:EE:FF", "panu"}}),
         "catalog", joined(joined(head_22, {"-B", "bnep0"}), fixed_tail("10.0.0.7", "catalog"))},
        {"tailscale default paths",
         DeviceRoute(sample_trusted_device(), address_of(100, 101, 2, 3),
                     TailscaleProxyRoute{"/usr/bin/tailscale", "/var/run/tailscale/tailscaled.sock", "nSelf", "nPeer"}),
         "mcp",
         joined(joined(head_22, {"-o", "ProxyCommand='/usr/bin/tailscale' '--socket=/var/run/tailscale/tailscaled.sock' nc "
                                       "100.101.2.3 22"}),
                fixed_tail("100.101.2.3", "mcp"))},
        {"tailscale odd paths",
         DeviceRoute(sample_trusted_device(2222), address_of(100, 64, 0, 1),
                     TailscaleProxyRoute{"/opt/a%b/tail'scale", "/run/ts %h/s'ock", "nSelf", "nPeer"}),
         "catalog",
         joined(joined(head_2222, {"-o", "ProxyCommand='/opt/a%%b/tail'\\''scale' '--socket=/run/ts %%h/s'\\''ock' nc "
                                         "100.64.0.1 2222"}),
                fixed_tail("100.64.0.1", "catalog"))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.route.command(c.remote_command), c.expected) << c.name;
        // 10 head words plus 36 tail words make 46; "-B iface" or "-o ProxyCommand" adds two more.
        EXPECT_EQ(c.expected.size(), std::holds_alternative<PlainRoute>(c.route.kind()) ? 46u : 48u) << c.name;
    }
}

// What /bin/sh makes of a quoted proxy-command word once ssh has turned "%%" back into "%".
std::string shell_reads_back(const std::string& quoted) {
    // Undoes ssh's "%%" to "%": on a pair, one "%" is kept and the second is skipped.
    std::string word;
    for (std::size_t at = 0; at < quoted.size(); ++at) {
        word += quoted[at];
        if (quoted.compare(at, 2, "%%") == 0) ++at;
    }
    // The quoted word is pasted unquoted into a shell command line, so what printf prints is
    // exactly what the shell makes of it.
    FILE* shell = ::popen(("printf %s " + word).c_str(), "r");
    std::string printed;
    char buffer[256];
    while (std::size_t read = std::fread(buffer, 1, sizeof buffer, shell)) printed.append(buffer, read);
    ::pclose(shell);
    return printed;
}

TEST(RouteSshCommand, ProxyWordsAreQuotedForTheShellAndForPercentExpansion) {
    // An empty word becomes '' so it stays one argument; the last case shows that $( ), backticks,
    // double quotes and operators are inert inside the quotes.
    std::pair<std::string, std::string> cases[] = {
        {"", "''"},
        {"/usr/bin/tailscale", "'/usr/bin/tailscale'"},
        {"/opt/a%b/tail'scale", "'/opt/a%%b/tail'\\''scale'"},
        {"%'%", "'%%'\\''%%'"},
        {"$(touch x) `y` \"z\" ;&|", "'$(touch x) `y` \"z\" ;&|'"},
    };
    for (const auto& [word, quoted] : cases) {
        EXPECT_EQ(quote_proxy_command_word(word), quoted) << word;
        EXPECT_EQ(shell_reads_back(quoted), word) << quoted;
    }
}

TEST(RouteSshCommand, AddressesPrintInDottedDecimal) {
    EXPECT_EQ(ipv4_text(0), "0.0.0.0");
    EXPECT_EQ(ipv4_text(0xFFFFFFFFu), "255.255.255.255");
    EXPECT_EQ(ipv4_text(address_of(127, 0, 0, 1)), "127.0.0.1");
    EXPECT_EQ(ipv4_text(address_of(100, 64, 10, 200)), "100.64.10.200");
}

std::string code_of(const Status& status) { return status.ok() ? "ok" : display(status.error()); }

// Each case gives the route lookup text, whether the route is a PAN binding, and the expected
// code.
TEST(RouteLookup, OnlyOneRouteThroughTheSameInterfacePasses) {
    const std::string local = R"({"type":"local","dst":"127.0.0.1","dev":"lo","prefsrc":"127.0.0.1","flags":[]})";
    const std::string via_gateway = R"({"dst":"192.168.7.9","gateway":"192.168.7.1","dev":"lo","flags":[]})";
    struct Case {
        std::string output;
        bool pan;
        const char* code;
    } cases[] = {
        {"[" + local + "]\n", false, "ok"},
        {"  [" + local + "]  ", true, "ok"},
        {"[" + via_gateway + "]", false, "ok"},
        {"[" + via_gateway + "]", true, "catalog_route_interface_changed"},
        {R"([{"dev":"lo","gateway":null}])", true, "catalog_route_interface_changed"},
        {"[" + local + "," + local + "]", false, "catalog_route_interface_changed"},
        {"[]", false, "catalog_route_interface_changed"},
        {R"(["lo"])", false, "catalog_route_interface_changed"},
        {R"([{"dst":"127.0.0.1","dev":"eth0"}])", false, "catalog_route_interface_changed"},
        {R"([{"dst":"127.0.0.1","dev":"LO"}])", false, "catalog_route_interface_changed"},
        {R"([{"dst":"127.0.0.1","dev":7}])", false, "catalog_route_interface_changed"},
        {R"([{"dst":"127.0.0.1"}])", false, "catalog_route_interface_changed"},
        {R"({"dev":"lo"})", false, "invalid_json"},
        {R"([{"dev":"eth0","dev":"lo"}])", false, "invalid_json"},
        {"[" + local + "] []", false, "invalid_json"},
        {"RTNETLINK answers: Network is unreachable", false, "invalid_json"},
        {"", false, "invalid_json"},
        {"[" + std::string(127, '[') + std::string(127, ']') + "]", false, "invalid_json"},
        {"[" + std::string(126, '[') + std::string(126, ']') + "]", false, "catalog_route_interface_changed"},
    };
    for (const Case& c : cases) EXPECT_EQ(code_of(check_route_lookup(c.output, "lo", c.pan)), c.code) << c.output;
}

TEST(TailscaleBinding, SameNodeAndOnlinePeerAtTheSameAddressPass) {
    // The route pins the local node id nSelf and the peer id nPeer.
    TailscaleProxyRoute route{"/usr/bin/tailscale", "/var/run/tailscale/tailscaled.sock", "nSelf", "nPeer"};
    Ipv4Address address = address_of(100, 101, 2, 3);
    struct Case {
        const char* name;
        TailscaleStatus status;
        const char* code;
    } cases[] = {
        {"unchanged", {"nSelf", {{"nPeer", address}, {"nOther", std::nullopt}}}, "ok"},
        {"another login", {"nSelf2", {{"nPeer", address}}}, "catalog_tailscale_binding_changed"},
        {"peer gone", {"nSelf", {{"nOther", address}}}, "catalog_tailscale_binding_changed"},
        {"peer offline", {"nSelf", {{"nPeer", std::nullopt}}}, "catalog_tailscale_binding_changed"},
        {"new address", {"nSelf", {{"nPeer", address + 1}}}, "catalog_tailscale_binding_changed"},
    };
    for (const Case& c : cases) EXPECT_EQ(code_of(check_tailscale_binding(c.status, route, address)), c.code) << c.name;
}

// A fake Tailscale client that records its arguments and prints "status.json" (or exits with
// the status in "exit"), beside a socket it never uses.
class RouteRecheck : public ::testing::Test {
protected:
    // The fake client writes each argument on its own line to "argv", exits with the code in
    // "exit" if that file exists, and otherwise prints status.json.
    void SetUp() override {
        client_ = dir_.file("tailscale");
        std::ofstream(client_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << dir_.file("argv") << "\n"
                               << "[ -f " << dir_.file("exit") << " ] && exit \"$(cat " << dir_.file("exit") << ")\"\n"
                               << "cat " << dir_.file("status.json") << "\n";
        ::chmod(client_.c_str(), 0755);
        // The socket is bound but never listened on; the fake client only receives its path in
        // --socket.
        socket_ = test::make_unix_socket(dir_.file("tailscaled.sock"));
    }

    // The peer is keyed "nodekey:p" but has ID nPeer; the "unchanged" case passing shows matching
    // goes by ID. Only the first TailscaleIPs entry varies; the IPv6 one stays fixed.
    void status(const std::string& self, const std::string& peer_address, bool online) {
        nlohmann::ordered_json peer = {{"ID", "nPeer"}, {"Online", online}, {"TailscaleIPs", {peer_address, "fd7a::5"}}};
        nlohmann::ordered_json document = {{"Version", "1.102.3"}, {"BackendState", "Running"},
                                           {"Self", {{"ID", self}, {"Online", true}}}, {"Peer", {{"nodekey:p", peer}}}};
        std::ofstream(dir_.file("status.json")) << document.dump() << "\n";
    }

    DeviceRoute route() const {
        return DeviceRoute(sample_trusted_device(), address_of(100, 101, 2, 3), TailscaleProxyRoute{client_, socket_, "nSelf", "nPeer"});
    }

    test::TempDir dir_;
    std::string client_;
    std::string socket_;
};

TEST_F(RouteRecheck, TailscaleRouteNeedsTheSameNodePeerAndAddress) {
    struct Case {
        const char* name;
        const char* self;
        const char* peer_address;
        bool online;
        const char* code;
    } cases[] = {
        {"unchanged", "nSelf", "100.101.2.3", true, "ok"},
        {"peer offline", "nSelf", "100.101.2.3", false, "catalog_tailscale_binding_changed"},
        {"peer moved", "nSelf", "100.101.2.4", true, "catalog_tailscale_binding_changed"},
        {"another login", "nSelf2", "100.101.2.3", true, "catalog_tailscale_binding_changed"},
    };
    for (const Case& c : cases) {
        status(c.self, c.peer_address, c.online);
        EXPECT_EQ(code_of(route().recheck()), c.code) << c.name;
    }
    std::ifstream argv(dir_.file("argv"));
    std::vector<std::string> words;
    for (std::string line; std::getline(argv, line);) words.push_back(line);
    // "argv" is rewritten on each run, so it holds the arguments of the last recheck.
    EXPECT_EQ(words, (std::vector<std::string>{"--socket=" + socket_, "status", "--json"}));
}

TEST_F(RouteRecheck, TailscaleClientFailuresKeepTheirCodes) {
    status("nSelf", "100.101.2.3", true);
    // A nonzero client exit maps to catalog_tailscale_unavailable.
    std::ofstream(dir_.file("exit")) << "1";
    EXPECT_EQ(code_of(route().recheck()), "catalog_tailscale_unavailable");
    std::filesystem::remove(dir_.file("exit"));
    stop_flag().store(true);
    Status stopped = route().recheck();
    // Cleared before the assertions, since the flag is process-wide.
    stop_flag().store(false);
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(stopped.error().is_interrupted());
    // The duplicate "Version" key makes the status invalid even though the client succeeded.
    std::ofstream(dir_.file("status.json")) << R"({"Version":"1.102.3","Version":"1.102.3"})";
    EXPECT_EQ(code_of(route().recheck()), "catalog_tailscale_invalid_status");
    ::chmod(dir_.path().c_str(), 0770);
    EXPECT_EQ(code_of(route().recheck()), "catalog_tailscale_invalid_binary");
}

TEST(RouteRecheckLookup, BoundRoutesAskTheKernelWhichInterfaceLeadsThere) {
    Ipv4Address loopback = address_of(127, 0, 0, 1);
    // Loopback always routes through "lo", so a route bound to lo passes, while an interface name
    // that does not exist reads as a changed interface.
    EXPECT_EQ(code_of(DeviceRoute(sample_trusted_device(), loopback, PlainRoute{}).recheck()), "ok");
    EXPECT_EQ(code_of(DeviceRoute(sample_trusted_device(), loopback, BoundInterfaceRoute{"lo", {}}).recheck()), "ok");
    EXPECT_EQ(code_of(DeviceRoute(sample_trusted_device(), loopback, BoundInterfaceRoute{"mivak-gone0", {}}).recheck()),
              "catalog_route_interface_changed");
}

}  // namespace
}  // namespace mivak
