// The tailscale channel: the trusted devices pinned to a peer of the local Tailscale daemon,
// fetched through the client's `nc`.
#pragma once

#include <string>

#include "catalog/discover/snapshot.hpp"

namespace mivak {

class TailscaleSource final : public DiscoverySource {
public:
    TailscaleSource(std::string binary, std::string socket) : binary_(std::move(binary)), socket_(std::move(socket)) {}
    Result<DiscoverySnapshot> discover(std::vector<TrustedDevice> trusted) override;

private:
    std::string binary_;
    std::string socket_;
};

}  // namespace mivak
