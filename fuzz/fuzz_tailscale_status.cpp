// The Tailscale client's status as `status --json` prints it: refused or read, never a crash;
// what is read keeps every rule (a valid own ID, at most 64 peers other than the node itself,
// addresses only in 100.64.0.0/10) and agrees with an ordinary parse of the same text: the
// same own ID, one entry per peer, and each kept address listed by its peer word for word.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/discover/tailscale/tailscale_status_json.hpp"
#include "catalog/route/device_route.hpp"
#include "catalog/text_rules.hpp"

namespace {

bool lists_address(const nlohmann::json& peers, const std::string& id, std::uint32_t address) {
    std::string text = mivak::ipv4_text(address);
    return std::any_of(peers.begin(), peers.end(), [&](const nlohmann::json& peer) {
        const auto& listed = peer["TailscaleIPs"];
        return peer["ID"] == id && std::find(listed.begin(), listed.end(), text) != listed.end();
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto status = mivak::parse_tailscale_status(text);
    if (!status.ok()) return 0;
    if (!mivak::is_valid_catalog_name(status->self_id) || status->peers.size() > 64) std::abort();
    const auto plain = nlohmann::json::parse(text, nullptr, false);
    if (plain.is_discarded() || plain["Self"]["ID"] != status->self_id || plain["Peer"].size() != status->peers.size())
        std::abort();
    for (const auto& [id, address] : status->peers) {
        if (id == status->self_id || !mivak::is_valid_catalog_name(id)) std::abort();
        if (!address) continue;
        if ((*address & 0xFFC00000u) != 0x64400000u || !lists_address(plain["Peer"], id, *address)) std::abort();
    }
    return 0;
}
