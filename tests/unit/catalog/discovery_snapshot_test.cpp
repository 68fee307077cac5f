/*
 * Tests how discovery results are put together. SnapshotBuilder collects one JSON entry per device
 * in the order of its add calls and keeps a parallel reachable list of devices with a fetched
 * directory; finish then yields a document with the keys devices, sources and scope. The file also
 * checks the time-budget helpers, the strict IPv4 parser for pinned ssh addresses, and
 * PinnedSource, which reports devices it cannot fetch as unavailable and returns an interrupted
 * error when a stop is pending.
 */
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "catalog/directory_fetch.hpp"
#include "catalog/discover/pinned/pinned_source.hpp"
#include "catalog/discover/snapshot.hpp"
#include "catalog/stop_flags.hpp"

namespace mivak {
namespace {

using namespace std::chrono_literals;

// Only the id and the optional ssh address are set; every other field keeps its default.
TrustedDevice device_named(std::string device_id, std::optional<std::string> ssh_address = std::nullopt) {
    TrustedDevice device;
    device.device_id = std::move(device_id);
    device.ssh_address = std::move(ssh_address);
    return device;
}

Directory directory_of(const std::string& device_id) {
    Directory directory;
    directory.device_id = device_id;
    directory.device_name = "laptop";
    directory.sender = "hub";
    return directory;
}

// Collects keys in the order items() yields them, so a comparison with Keys checks key order as
// well as key names.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

using Keys = std::vector<std::string>;

// The builder's via value ("ssh") is copied into every entry; unavailable entries carry an error
// key and reachable ones carry a catalog key.
TEST(DiscoverySnapshot, EntriesKeepTheDocumentKeyOrderAndTheReachableListFollowsIt) {
    SnapshotBuilder snapshot("ssh");
    auto route_a = std::make_shared<const DeviceRoute>(device_named("a"), 0x7F000001, PlainRoute{});
    snapshot.add_unavailable("x", CodedError::code("catalog_ssh_not_bound"));
    snapshot.add_reachable(device_named("a"), directory_of("a"), route_a);
    snapshot.add_unavailable("y", CodedError::io(ETIMEDOUT));
    // A successful add_fetched lands in the same entry order and also in the reachable list, after
    // "a".
    ASSERT_TRUE(snapshot.add_fetched(device_named("b"), FetchedDirectory{directory_of("b"), route_a}).ok());
    Json source = {{"source", "ssh"}, {"via", "ssh"}, {"status", "partial"}};
    // finish takes the builder as an rvalue, so the builder is not used again after this call.
    DiscoverySnapshot result = std::move(snapshot).finish(source, ssh_scope_text);

    const Json& document = result.document;
    EXPECT_EQ(keys_of(document), (Keys{"devices", "sources", "scope"}));
    EXPECT_EQ(document["sources"], Json::array({source}));
    EXPECT_EQ(document["scope"], ssh_scope_text);
    const Json& devices = document["devices"];
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(keys_of(devices[0]), (Keys{"device_id", "trust", "directory_state", "via", "error"}));
    EXPECT_EQ(devices[0]["error"], "catalog_ssh_not_bound");
    EXPECT_EQ(devices[0]["trust"], "known");
    EXPECT_EQ(devices[0]["via"], "ssh");
    EXPECT_EQ(keys_of(devices[1]), (Keys{"device_id", "trust", "directory_state", "via", "catalog"}));
    EXPECT_EQ(devices[1]["directory_state"], "reachable");
    EXPECT_EQ(devices[1]["catalog"], directory_json(directory_of("a")));
    // An I/O error is written as whatever error_code gives for it, not as a fixed catalog code.
    EXPECT_EQ(devices[2]["error"], error_code(CodedError::io(ETIMEDOUT)));
    EXPECT_EQ(devices[3]["device_id"], "b");

    ASSERT_EQ(result.reachable.size(), 2u);
    EXPECT_EQ(result.reachable[0].device.device_id, "a");
    EXPECT_EQ(result.reachable[0].directory, directory_of("a"));
    EXPECT_EQ(result.reachable[0].route, route_a);
    EXPECT_EQ(result.reachable[1].device.device_id, "b");
}

TEST(DiscoverySnapshot, MdnsEntriesHaveNoViaAndUnknownDevicesAreNotChecked) {
    // With no via value the entries have no via key, and add_not_checked marks the device as trust
    // unknown with state not_checked.
    SnapshotBuilder snapshot(std::nullopt);
    snapshot.add_not_checked("u");
    snapshot.add_unavailable("k", CodedError::code("catalog_ssh_port_mismatch"));
    EXPECT_EQ(snapshot.devices()[0], (Json{{"device_id", "u"}, {"trust", "unknown"}, {"directory_state", "not_checked"}}));
    EXPECT_EQ(keys_of(snapshot.devices()[1]), (Keys{"device_id", "trust", "directory_state", "error"}));
    DiscoverySnapshot empty = SnapshotBuilder(std::nullopt).finish(Json::object(), lan_scope_text);
    EXPECT_EQ(empty.document["devices"], Json::array());
    EXPECT_TRUE(empty.reachable.empty());
}

// An interrupted fetch is handed back as the error and adds no entry; any other fetch error
// becomes an unavailable entry and add_fetched still reports ok.
TEST(DiscoverySnapshot, AnInterruptedFetchAddsNoEntryAndIsReturned) {
    SnapshotBuilder snapshot("tailscale");
    auto interrupted = snapshot.add_fetched(device_named("a"), CodedError::interrupted());
    ASSERT_FALSE(interrupted.ok());
    EXPECT_TRUE(interrupted.error().is_interrupted());
    EXPECT_TRUE(snapshot.add_fetched(device_named("b"), CodedError::code("catalog_unreachable")).ok());
    EXPECT_EQ(snapshot.devices().size(), 1u);
    EXPECT_EQ(snapshot.devices()[0]["error"], "catalog_unreachable");
}

// Only an array element that is an object whose directory_state is exactly the string
// "unavailable" makes the result true; non-array input, bare strings, other keys and wrapped
// values all give false.
TEST(DiscoverySnapshot, OnlyObjectEntriesWithTheUnavailableStringCount) {
    struct Case {
        Json devices;
        bool unavailable;
    } cases[] = {
        {Json::array(), false},
        {Json::object(), false},
        {Json::array({{{"directory_state", "reachable"}}, {{"directory_state", "not_checked"}}}), false},
        {Json::array({"unavailable", Json::array({"directory_state", "unavailable"})}), false},
        {Json::array({{{"state", "unavailable"}}, {{"directory_state", Json::array({"unavailable"})}}}), false},
        {Json::array({{{"directory_state", "reachable"}}, {{"directory_state", "unavailable"}}}), true},
    };
    for (const auto& c : cases) EXPECT_EQ(any_directory_unavailable(c.devices), c.unavailable) << c.devices.dump();
}

// budget_deadline defaults to 15 s from now, and with that much left fetch_time_left returns
// exactly fetch_ceiling; with 2 s left it returns the remainder (over 1 s, at most 2 s); a
// deadline at or before now gives 0 rather than a negative time.
TEST(DiscoverySnapshot, EachFetchGetsTheTimeLeftAtMostFiveSeconds) {
    auto deadline = budget_deadline();
    auto now = std::chrono::steady_clock::now();
    EXPECT_GT(deadline - now, 14s);
    EXPECT_LE(deadline - now, 15s);
    EXPECT_EQ(fetch_time_left(deadline), fetch_ceiling);
    auto soon = budget_deadline(2s);
    EXPECT_GT(fetch_time_left(soon), 1s);
    EXPECT_LE(fetch_time_left(soon), 2s);
    EXPECT_EQ(fetch_time_left(budget_deadline(0s)), 0ns);
    EXPECT_EQ(fetch_time_left(std::chrono::steady_clock::now() - 1s), 0ns);
}

TEST(PinnedAddress, OnlyStrictUsableDottedDecimalPasses) {
    struct Case {
        const char* text;
        std::optional<Ipv4Address> address;
    } cases[] = {
        {"127.0.0.1", 0x7F000001},
        {"192.168.1.20", 0xC0A80114},
        {"10.0.0.1", 0x0A000001},
        {"100.64.0.1", 0x64400001},
        {"223.255.255.254", 0xDFFFFFFE},
        {"239.255.255.255", std::nullopt},
        {"0.0.0.0", std::nullopt},
        {"255.255.255.255", std::nullopt},
        {"224.0.0.1", std::nullopt},
        {"010.0.0.1", std::nullopt},
        {"10.00.0.1", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.2.3.1000", std::nullopt},
        {"1.2.3.", std::nullopt},
        {".1.2.3", std::nullopt},
        {"1..2.3", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"127.1", std::nullopt},
        {"::1", std::nullopt},
        {"", std::nullopt},
        {"localhost", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pinned_address(c.text), c.address) << c.text;
    // The string_view is 8 bytes with a trailing NUL; the parser reads the whole view, so the NUL
    // is not treated as an end and the text is refused.
    EXPECT_EQ(parse_pinned_address(std::string_view("1.2.3.4\0", 8)), std::nullopt);
}

// With no address the device is catalog_ssh_not_bound, and with an address the parser refuses it
// is catalog_invalid_ssh_address; no fetch is attempted, entries keep the input order, and the
// source is partial.
TEST(PinnedSource, DevicesThatNeedNoFetchAreListedInTrustOrder) {
    std::vector<TrustedDevice> trusted{device_named("a"), device_named("b", "0.0.0.0"), device_named("c", "010.0.0.1")};
    auto snapshot = PinnedSource().discover(trusted);
    ASSERT_TRUE(snapshot.ok());
    const Json& document = snapshot->document;
    Json expected_devices = Json::array();
    for (auto [id, code] : {std::pair{"a", "catalog_ssh_not_bound"}, std::pair{"b", "catalog_invalid_ssh_address"},
                            std::pair{"c", "catalog_invalid_ssh_address"}}) {
        expected_devices.push_back({{"device_id", id},
                                    {"trust", "known"},
                                    {"directory_state", "unavailable"},
                                    {"via", "ssh"},
                                    {"error", code}});
    }
    EXPECT_EQ(document["devices"], expected_devices);
    EXPECT_EQ(document["sources"], Json::parse(R"([{"source":"ssh","via":"ssh","status":"partial"}])"));
    EXPECT_EQ(document["scope"], ssh_scope_text);
    EXPECT_TRUE(snapshot->reachable.empty());

    auto empty = PinnedSource().discover({});
    ASSERT_TRUE(empty.ok());
    // With no devices the source status is "ok", and the exact dump fixes the top-level key order.
    EXPECT_EQ(empty->document.dump(),
              R"({"devices":[],"sources":[{"source":"ssh","via":"ssh","status":"ok"}],"scope":")" +
                  std::string(ssh_scope_text) + "\"}");
}

TEST(PinnedSource, AStopBeforeAnyDeviceOrAfterTheLastGivesNoSnapshot) {
    // The guard stays alive for the whole test, so the raised SIGTERM keeps the flag set during
    // both discover calls.
    auto guard = install_stop_signals();
    ASSERT_TRUE(guard.ok());
    ::raise(SIGTERM);
    // The stop is reported both with no devices to visit and with one device whose entry needs no
    // fetch.
    for (auto trusted : {std::vector<TrustedDevice>{}, std::vector<TrustedDevice>{device_named("a")}}) {
        auto snapshot = PinnedSource().discover(trusted);
        ASSERT_FALSE(snapshot.ok());
        EXPECT_TRUE(snapshot.error().is_interrupted());
    }
}

}  // namespace
}  // namespace mivak
