#include "catalog/discover/mdns/mdns_source.hpp"

namespace mivak {

// Placeholder until the real implementation lands.
Result<DiscoverySnapshot> mdns_snapshot(const std::string&, std::uint64_t, const std::string&,
                                        std::vector<TrustedDevice>, std::optional<PanBinding>) {
    return CodedError::code("not_available_in_this_build");
}
Result<DiscoverySnapshot> LanSource::discover(std::vector<TrustedDevice>) { return CodedError::code("not_available_in_this_build"); }
Result<DiscoverySnapshot> BluetoothSource::discover(std::vector<TrustedDevice>) { return CodedError::code("not_available_in_this_build"); }

}  // namespace mivak
