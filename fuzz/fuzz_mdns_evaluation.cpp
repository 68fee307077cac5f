// What hosts on a link announce, as a browse collects it (instances resolved and removed, with
// any name, port, TXT entries and addresses), evaluated against a small trust file with a
// stand-in fetch: never a crash, never more than 64 instances, a device contacted only at a
// usable address on the interface, and a document whose counts agree with its entries.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/discover/mdns/mdns_evaluation.hpp"

namespace {

using namespace mivak;

constexpr std::string_view interface = "veth0";
const char* const trusted_ids[] = {"7c9e6679-7425-40de-944b-e07fc1f90ae7", "0b9e6679-7425-40de-944b-e07fc1f90ae7"};

// Takes the fuzzer's bytes front to back; past the end every read gives zeros.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t u16() {
        std::uint16_t high = byte();
        return static_cast<std::uint16_t>(high << 8 | byte());
    }
    std::uint32_t u32() {
        std::uint32_t high = u16();
        return high << 16 | u16();
    }
    std::string text() {
        std::size_t length = byte();
        std::string taken;
        while (length-- > 0 && !empty()) taken += static_cast<char>(byte());
        return taken;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A name from a small set, so that replacements and removals meet, or one of the input's own.
std::string full_name(Bytes& bytes) {
    std::uint8_t pick = bytes.byte();
    if (pick < 200) return "mivak-" + std::to_string(pick % 80) + "._mivak._tcp.local.";
    return bytes.text();
}

// A TXT value: often a trusted ID or "1", so that evaluation gets past the rejections.
std::string txt_value(Bytes& bytes) {
    switch (bytes.byte() % 4) {
        case 0: return trusted_ids[0];
        case 1: return trusted_ids[1];
        case 2: return "1";
        default: return bytes.text();
    }
}

MdnsResolvedService service(Bytes& bytes) {
    MdnsResolvedService service;
    service.full_name = full_name(bytes);
    std::uint8_t port = bytes.byte();
    service.port = port < 128 ? 22 : port < 192 ? 0 : bytes.u16();
    for (std::uint8_t n = bytes.byte() % 6; n > 0; --n) {
        std::uint8_t key = bytes.byte();
        MdnsTxtEntry entry{key % 3 == 0 ? "device" : key % 3 == 1 ? "V" : bytes.text(), std::nullopt};
        if (key < 240) entry.value = txt_value(bytes);
        service.txt.push_back(std::move(entry));
    }
    for (std::uint8_t n = bytes.byte() % 6; n > 0; --n) {
        std::uint8_t kind = bytes.byte();
        MdnsAddress address{bytes.u32(), kind % 4 == 0 ? "veth1" : std::string(interface)};
        if (kind % 8 == 1) address.ipv4.reset();
        service.addresses.push_back(std::move(address));
    }
    return service;
}

std::vector<TrustedDevice> trust_file() {
    std::vector<TrustedDevice> devices;
    for (const char* id : trusted_ids) {
        TrustedDevice device;
        device.device_id = id;
        device.mailbox_id = "1b9e6679-7425-40de-944b-e07fc1f90ae7";
        device.generation = "2b9e6679-7425-40de-944b-e07fc1f90ae7";
        device.sender = "hub";
        device.ssh_user = "alice";
        device.ssh_port = 22;
        device.identity_file = "/home/alice/.ssh/id_ed25519";
        device.known_hosts_file = "/home/alice/.ssh/known_hosts";
        devices.push_back(std::move(device));
    }
    return devices;
}

bool usable(Ipv4Address address) {
    return address != 0 && address >> 24 != 127 && address >> 28 != 0xE;
}

// Reaches the device unless the address is odd, and checks what it is asked to reach.
Result<FetchedDirectory> fetch(std::chrono::steady_clock::time_point, const TrustedDevice& device,
                               const std::string& on, const std::optional<PanBinding>&, Ipv4Address address) {
    if (on != interface || !usable(address)) std::abort();
    if (address % 2 == 1) return CodedError::code("catalog_unreachable");
    Directory directory{1, device.device_id, "box", device.mailbox_id, device.generation, device.sender, {}};
    auto route = std::make_shared<const DeviceRoute>(device, address, BoundInterfaceRoute{std::string(on), {}});
    return FetchedDirectory{std::move(directory), std::move(route)};
}

void check(const DiscoverySnapshot& snapshot, const MdnsInstanceTable& table) {
    const Json& devices = snapshot.document.at("devices");
    const Json& source = snapshot.document.at("sources").at(0);
    std::set<std::string> listed;
    std::size_t reachable = 0;
    bool unavailable = false;
    for (const Json& entry : devices) {
        const std::string state = entry.at("directory_state");
        if (state == "reachable") ++reachable;
        if (state == "unavailable") unavailable = true;
        // A device is listed once as not checked or reachable.
        if (state != "unavailable" && !listed.insert(entry.at("device_id").get<std::string>()).second) std::abort();
    }
    const int rejected = source.at("rejected");
    if (reachable != snapshot.reachable.size() || rejected < 0 ||
        devices.size() + static_cast<std::size_t>(rejected) > table.instances().size())
        std::abort();
    const bool partial = unavailable || rejected > 0 || table.truncated();
    if (source.at("status") != (partial ? "partial" : "ok")) std::abort();
    (void)snapshot.document.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes bytes(data, size);
    MdnsInstanceTable table;
    while (!bytes.empty()) {
        if (bytes.byte() % 4 == 0)
            table.removed(full_name(bytes));
        else
            table.resolved(service(bytes));
        if (table.instances().size() > mdns_instance_limit) std::abort();
    }
    MdnsEvaluation evaluation{std::string(interface), "lan", trust_file(), std::nullopt,
                              std::chrono::steady_clock::now(), fetch};
    auto snapshot = evaluate_mdns_instances(table, evaluation);
    if (!snapshot.ok()) std::abort();
    check(*snapshot, table);
    return 0;
}
