// The lan and bluetooth channels: browse "_mivak._tcp.local." on one interface for the
// browse window, then fetch each trusted device found over an interface-bound route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "catalog/discover/pan/pan_binding.hpp"
#include "catalog/discover/snapshot.hpp"

namespace mivak {

// Browses for `seconds`, stops the daemon, then evaluates the instances found in byte order
// of their full names; `via` is "lan" or "bluetooth".
Result<DiscoverySnapshot> mdns_snapshot(const std::string& interface, std::uint64_t seconds, const std::string& via,
                                        std::vector<TrustedDevice> trusted, std::optional<PanBinding> pan_binding);

class LanSource final : public DiscoverySource {
public:
    LanSource(std::string interface, std::uint64_t seconds) : interface_(std::move(interface)), seconds_(seconds) {}
    Result<DiscoverySnapshot> discover(std::vector<TrustedDevice> trusted) override;

private:
    std::string interface_;
    std::uint64_t seconds_;
};

// Reads the interface's PAN binding first; every route carries it.
class BluetoothSource final : public DiscoverySource {
public:
    BluetoothSource(std::string interface, std::uint64_t seconds)
        : interface_(std::move(interface)), seconds_(seconds) {}
    Result<DiscoverySnapshot> discover(std::vector<TrustedDevice> trusted) override;

private:
    std::string interface_;
    std::uint64_t seconds_;
};

}  // namespace mivak
