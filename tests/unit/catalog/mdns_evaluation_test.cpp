/*
 * Tests evaluate_mdns_instances, which turns a table of resolved mDNS service instances into a
 * discovery snapshot. The fixture supplies an MdnsEvaluation with a fake fetch that records each
 * call and fails once for every device listed in failures. The tests show that announcements with
 * a malformed TXT record or port 0 are rejected and counted, untrusted devices are listed but
 * never contacted, and trusted devices are fetched at one chosen address on the selected
 * interface. They also show that instances are evaluated in byte order of their full names, that
 * MdnsInstanceTable keeps at most 64 entries and marks itself truncated, and that a stop or an
 * interrupted fetch ends the evaluation with an error.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/discover/mdns/mdns_evaluation.hpp"
#include "catalog/stop_flags.hpp"
#include "device_fixture.hpp"

namespace mivak {
namespace {

const char* const device_a = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const char* const device_b = "0b9e6679-7425-40de-944b-e07fc1f90ae7";
const char* const connection_uuid = "1b9e6679-7425-40de-944b-e07fc1f90ae7";

// Packs the octets with the first one highest, e.g. ip(10, 0, 0, 5) is 0x0A000005.
constexpr Ipv4Address ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

MdnsResolvedService instance(std::string name, std::string device, std::uint16_t port = 22,
                             std::vector<MdnsAddress> addresses = {{ip(10, 0, 0, 5), "veth0"}}) {
    MdnsResolvedService service;
    service.full_name = std::move(name) + "._mivak._tcp.local.";
    service.port = port;
    service.txt = {{"v", "1"}, {"device", std::move(device)}};
    service.addresses = std::move(addresses);
    return service;
}

// A sample trusted device with its id replaced; its port is what an announced port is compared
// against.
TrustedDevice trusted(const char* device_id, std::uint16_t port = 22) {
    TrustedDevice device = test::sample_trusted_device(port);
    device.device_id = device_id;
    return device;
}

// Records what the evaluation passed to one fetch call, so tests can check address choice,
// interface, PAN binding and deadline.
struct FetchCall {
    std::string device_id;
    std::string interface;
    std::optional<PanBinding> pan_binding;
    Ipv4Address address;
    std::chrono::steady_clock::time_point deadline;
};

// Evaluates `table` with a stand-in fetch that answers `failures[device_id]` when present and
// otherwise the trusted device's directory.
class MdnsEvaluationTest : public ::testing::Test {
protected:
    // The stop flag is global, so a test that sets it must not leave it set for the tests after
    // it.
    void TearDown() override { stop_flag() = false; }

    Result<DiscoverySnapshot> evaluate(const MdnsInstanceTable& table, std::vector<TrustedDevice> devices = {},
                                       std::optional<PanBinding> pan_binding = std::nullopt) {
        // The via value is "bluetooth" when a PAN binding is given and "lan" otherwise, and it
        // shows up in the source entry.
        MdnsEvaluation evaluation{"veth0", pan_binding ? "bluetooth" : "lan", std::move(devices), pan_binding, budget,
                                  [this](auto deadline, const TrustedDevice& device, const std::string& interface,
                                         const std::optional<PanBinding>& binding,
                                         Ipv4Address address) -> Result<FetchedDirectory> {
                                      calls.push_back({device.device_id, interface, binding, address, deadline});
                                      auto failure = failures.find(device.device_id);
                                      if (failure != failures.end()) {
                                          // Each listed failure is used up by one fetch, so a
                                          // second fetch of the same device succeeds; the retry
                                          // test depends on this.
                                          CodedError error = failure->second;
                                          failures.erase(failure);
                                          return error;
                                      }
                                      Directory directory{1, device.device_id, "box", device.mailbox_id,
                                                          device.generation, device.sender, {}};
                                      auto route = std::make_shared<const DeviceRoute>(
                                          device, address, BoundInterfaceRoute{interface, binding});
                                      return FetchedDirectory{directory, route};
                                  }};
        return evaluate_mdns_instances(table, evaluation);
    }

    // Set once when the fixture is made; the evaluation has to pass it to the fetch unchanged.
    std::chrono::steady_clock::time_point budget = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::map<std::string, CodedError> failures;
    std::vector<FetchCall> calls;
};

// Each service goes through resolved, just as a live browse would add it, so table limits and name
// replacement apply here too.
MdnsInstanceTable table_of(std::vector<MdnsResolvedService> services) {
    MdnsInstanceTable table;
    for (MdnsResolvedService& service : services) table.resolved(std::move(service));
    return table;
}

// Each malformed announcement is dropped before the trust check: no entry, rejected count 1,
// status partial, and no fetch even though the device is trusted. The device must be a lower-case
// hyphenated UUID, v must be exactly "1", and only the first entry with a given key counts.
TEST_F(MdnsEvaluationTest, RejectsAndCountsAnnouncementsThatAreNotThisServiceFormat) {
    struct Case {
        const char* what;
        std::vector<MdnsTxtEntry> txt;
        std::uint16_t port;
    };
    const std::string device(device_a);
    const std::vector<Case> cases = {
        {"no device", {{"v", "1"}}, 22},
        {"device without a value", {{"v", "1"}, {"device", std::nullopt}}, 22},
        {"device not UTF-8", {{"v", "1"}, {"device", "7c9e6679-7425-40de-944b-e07fc1f90a\xff"}}, 22},
        {"device in upper case", {{"v", "1"}, {"device", "7C9E6679-7425-40DE-944B-E07FC1F90AE7"}}, 22},
        {"device in braces", {{"v", "1"}, {"device", "{" + device + "}"}}, 22},
        {"device as 32 digits", {{"v", "1"}, {"device", "7c9e6679742540de944be07fc1f90ae7"}}, 22},
        {"device not a UUID", {{"v", "1"}, {"device", "laptop"}}, 22},
        {"no v", {{"device", device}}, 22},
        {"v 01", {{"v", "01"}, {"device", device}}, 22},
        {"v 2", {{"v", "2"}, {"device", device}}, 22},
        {"v without a value", {{"v", std::nullopt}, {"device", device}}, 22},
        {"v empty", {{"v", ""}, {"device", device}}, 22},
        {"port 0", {{"v", "1"}, {"device", device}}, 0},
        {"first device entry counts", {{"v", "1"}, {"device", "bad"}, {"device", device}}, 22},
        {"first v entry counts", {{"V", "2"}, {"v", "1"}, {"device", device}}, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MdnsResolvedService service = instance("mivak-x", device_a, c.port);
        service.txt = c.txt;
        auto snapshot = evaluate(table_of({service}), {trusted(device_a)});
        ASSERT_TRUE(snapshot.ok());
        const Json& source = snapshot->document["sources"][0];
        EXPECT_EQ(snapshot->document["devices"], Json::array());
        EXPECT_EQ(source["rejected"], 1);
        EXPECT_EQ(source["status"], "partial");
        EXPECT_TRUE(calls.empty());
    }
}

// Key matching ignores letter case, and the first match ("DeViCe") wins over the later "device".
// With no trusted devices the entry is unknown and not_checked.
TEST_F(MdnsEvaluationTest, FindsKeysInAnyLetterCase) {
    MdnsResolvedService service = instance("mivak-a", device_a);
    service.txt = {{"V", "1"}, {"DeViCe", device_a}, {"device", "ignored"}};
    auto snapshot = evaluate(table_of({service}));
    ASSERT_TRUE(snapshot.ok());
    EXPECT_EQ(snapshot->document["devices"],
              Json::parse(R"([{"device_id":")" + std::string(device_a) +
                          R"(","trust":"unknown","directory_state":"not_checked"}])"));
    EXPECT_EQ(snapshot->document["sources"][0]["rejected"], 0);
}

// Finding nothing is still status ok; the exact dump fixes the order of the document keys and of
// the source fields.
TEST_F(MdnsEvaluationTest, NothingFoundIsAnOkSnapshotInTheDocumentOrder) {
    auto snapshot = evaluate(MdnsInstanceTable{}, {trusted(device_a)});
    ASSERT_TRUE(snapshot.ok());
    EXPECT_EQ(snapshot->document.dump(),
              R"({"devices":[],"sources":[{"source":"mdns","interface":"veth0","via":"lan","status":"ok",)"
              R"("rejected":0,"truncated":false}],"scope":"Snapshot of advertised devices on the selected )"
              R"(interface. Unavailable sources do not prove absence; channel reachability is not agent liveness."})");
    EXPECT_TRUE(snapshot->reachable.empty());
}

// Two instances of one untrusted device give a single entry, and an unknown device neither calls
// fetch nor makes the status partial.
TEST_F(MdnsEvaluationTest, ListsAnUntrustedDeviceOnceAndNeverContactsIt) {
    auto snapshot = evaluate(table_of({instance("mivak-1", device_b), instance("mivak-2", device_b)}),
                             {trusted(device_a)});
    ASSERT_TRUE(snapshot.ok());
    ASSERT_EQ(snapshot->document["devices"].size(), 1u);
    EXPECT_EQ(snapshot->document["devices"][0]["trust"], "unknown");
    EXPECT_EQ(snapshot->document["sources"][0]["rejected"], 0);
    EXPECT_EQ(snapshot->document["sources"][0]["status"], "ok");
    EXPECT_TRUE(calls.empty());
}

TEST_F(MdnsEvaluationTest, FetchesATrustedDeviceAtItsLowestUsableAddressOnTheInterface) {
    std::vector<MdnsAddress> addresses = {
        {ip(192, 168, 1, 20), "veth0"}, {ip(10, 0, 0, 5), "veth0"},   {ip(10, 0, 0, 1), "veth1"},
        {ip(0, 0, 0, 0), "veth0"},      {ip(127, 0, 0, 1), "veth0"},  {ip(224, 0, 0, 251), "veth0"},
        {ip(239, 1, 1, 1), "veth0"},    {std::nullopt, "veth0"},      {ip(10, 0, 0, 2), "veth0 "}};
    PanBinding pan{connection_uuid, "AA:BB:CC:DD:EE:FF", "panu"};
    auto snapshot = evaluate(table_of({instance("mivak-a", device_a, 22, addresses)}), {trusted(device_a)}, pan);
    ASSERT_TRUE(snapshot.ok());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].address, ip(10, 0, 0, 5));
    EXPECT_EQ(calls[0].interface, "veth0");
    EXPECT_EQ(calls[0].pan_binding, pan);
    EXPECT_EQ(calls[0].deadline, budget);
    const Json& entry = snapshot->document["devices"][0];
    std::vector<std::string> keys;
    for (auto& item : entry.items()) keys.push_back(item.key());
    // mDNS entries carry no via key; the via value appears only in the source.
    EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "trust", "directory_state", "catalog"}));
    EXPECT_EQ(entry["directory_state"], "reachable");
    EXPECT_EQ(entry["catalog"]["device_id"], device_a);
    EXPECT_EQ(snapshot->document["sources"][0]["via"], "bluetooth");
    ASSERT_EQ(snapshot->reachable.size(), 1u);
    EXPECT_EQ(snapshot->reachable[0].device, trusted(device_a));
    EXPECT_EQ(snapshot->reachable[0].route->address(), ip(10, 0, 0, 5));
}

// A port that differs from the trusted one (2222 against 22) or no usable IPv4 on the interface
// fails before any fetch; a fetch error is reported with its own code.
TEST_F(MdnsEvaluationTest, TrustedDevicesThatCannotBeReachedAreUnavailableWithTheirCause) {
    struct Case {
        const char* what;
        MdnsResolvedService service;
        std::optional<CodedError> fetch_failure;
        const char* error;
        std::size_t fetches;
    };
    const std::vector<Case> cases = {
        {"port mismatch", instance("mivak-a", device_a, 2222), std::nullopt, "catalog_ssh_port_mismatch", 0},
        {"loopback and IPv6 only",
         instance("mivak-a", device_a, 22, {{ip(127, 0, 0, 1), "veth0"}, {std::nullopt, "veth0"}}), std::nullopt,
         "catalog_ipv4_unavailable", 0},
        {"address on another interface", instance("mivak-a", device_a, 22, {{ip(10, 0, 0, 5), "eth0"}}),
         std::nullopt, "catalog_ipv4_unavailable", 0},
        {"fetch fails", instance("mivak-a", device_a), CodedError::code("catalog_unreachable"), "catalog_unreachable",
         1},
        {"budget used up", instance("mivak-a", device_a), CodedError::code("catalog_discovery_budget_exhausted"),
         "catalog_discovery_budget_exhausted", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        failures.clear();
        if (c.fetch_failure) failures.emplace(device_a, *c.fetch_failure);
        auto snapshot = evaluate(table_of({c.service}), {trusted(device_a)});
        ASSERT_TRUE(snapshot.ok());
        EXPECT_EQ(snapshot->document["devices"],
                  Json::parse(R"([{"device_id":")" + std::string(device_a) +
                              R"(","trust":"known","directory_state":"unavailable","error":")" + c.error + R"("}])"));
        EXPECT_EQ(snapshot->document["sources"][0]["status"], "partial");
        EXPECT_EQ(snapshot->document["sources"][0]["rejected"], 0);
        EXPECT_EQ(calls.size(), c.fetches);
        EXPECT_TRUE(snapshot->reachable.empty());
    }
}

// The first fetch fails and gives an unavailable entry, the second instance is fetched and added
// as a separate reachable entry, and the third is skipped because the device is already reachable,
// so there are two calls and two entries.
TEST_F(MdnsEvaluationTest, ALaterInstanceOfAnUnavailableDeviceIsTriedAgainButNotOfAReachableOne) {
    failures.emplace(device_a, CodedError::code("catalog_unreachable"));
    auto snapshot = evaluate(table_of({instance("mivak-1", device_a), instance("mivak-2", device_a),
                                       instance("mivak-3", device_a)}),
                             {trusted(device_a)});
    ASSERT_TRUE(snapshot.ok());
    const Json& devices = snapshot->document["devices"];
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]["directory_state"], "unavailable");
    EXPECT_EQ(devices[1]["directory_state"], "reachable");
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(snapshot->reachable.size(), 1u);
}

TEST_F(MdnsEvaluationTest, EvaluatesInByteOrderOfFullNames) {
    // "mivak-\xc3" sorts after every ASCII name; "Z" before "a".
    auto snapshot = evaluate(table_of({instance("mivak-\xc3\xa9", device_a), instance("mivak-a", device_b),
                                       instance("Zeta", "7c9e6679-7425-40de-944b-e07fc1f90ae8")}),
                             {trusted(device_a), trusted(device_b)});
    ASSERT_TRUE(snapshot.ok());
    std::vector<std::string> order;
    for (const Json& entry : snapshot->document["devices"]) order.push_back(entry["device_id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"7c9e6679-7425-40de-944b-e07fc1f90ae8", device_b, device_a}));
    ASSERT_EQ(snapshot->reachable.size(), 2u);
    EXPECT_EQ(snapshot->reachable[0].device.device_id, device_b);
    EXPECT_EQ(snapshot->reachable[1].device.device_id, device_a);
}

TEST_F(MdnsEvaluationTest, AStopEndsTheEvaluationWithTheInterruptedError) {
    // An interrupted fetch ends the whole evaluation with that error instead of becoming an
    // unavailable entry.
    failures.emplace(device_a, CodedError::interrupted());
    auto interrupted_fetch = evaluate(table_of({instance("mivak-a", device_a)}), {trusted(device_a)});
    ASSERT_FALSE(interrupted_fetch.ok());
    EXPECT_TRUE(interrupted_fetch.error().is_interrupted());

    // A stop already requested fails the evaluation even when the table is empty.
    stop_flag() = true;
    auto stopped = evaluate(MdnsInstanceTable{});
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(stopped.error().is_interrupted());
}

TEST(MdnsInstanceTableTest, HoldsAtMost64InstancesAndRemovalFreesAPlace) {
    MdnsInstanceTable table;
    // The 65th distinct name, mivak-164, is dropped and the table is marked truncated.
    for (int i = 0; i < 65; ++i) table.resolved(instance("mivak-" + std::to_string(100 + i), device_a));
    EXPECT_EQ(table.instances().size(), 64u);
    EXPECT_TRUE(table.truncated());
    EXPECT_FALSE(table.instances().count("mivak-164._mivak._tcp.local."));

    // A known name is replaced even when the table is full.
    table.resolved(instance("mivak-100", device_b, 2222));
    EXPECT_EQ(table.instances().at("mivak-100._mivak._tcp.local.").port, 2222);

    // Removing a listed name frees a place; removing a name that is not listed changes nothing.
    table.removed("mivak-100._mivak._tcp.local.");
    table.removed("mivak-none._mivak._tcp.local.");
    table.resolved(instance("mivak-164", device_a));
    EXPECT_EQ(table.instances().size(), 64u);
    EXPECT_TRUE(table.instances().count("mivak-164._mivak._tcp.local."));
    // truncated stays set after space frees up, because an instance was already lost.
    EXPECT_TRUE(table.truncated());
}

// All 65 instances announce device_b, so 64 are kept and give one device entry, yet truncation
// alone makes the status partial.
TEST_F(MdnsEvaluationTest, ATruncatedTableMakesThePartialStatus) {
    MdnsInstanceTable table;
    for (int i = 0; i < 65; ++i) table.resolved(instance("mivak-" + std::to_string(100 + i), device_b));
    auto snapshot = evaluate(table);
    ASSERT_TRUE(snapshot.ok());
    EXPECT_EQ(snapshot->document["sources"][0]["truncated"], true);
    EXPECT_EQ(snapshot->document["sources"][0]["status"], "partial");
    EXPECT_EQ(snapshot->document["devices"].size(), 1u);
}

}  // namespace
}  // namespace mivak
