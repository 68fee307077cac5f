// The trust file, the channel it is discovered over, and the one profile `connect` names.
#pragma once

#include <memory>
#include <string>

#include "catalog/binding/binding.hpp"
#include "catalog/discover/snapshot.hpp"
#include "cli/catalog_args.hpp"

namespace mivak {

// Reads and vets the whole trust file, chooses the channel of `--via` and runs its discovery.
// Every failure of the file or the options comes before any outside program runs.
Result<DiscoverySnapshot> run_catalog_discover(const cli::Browse& arguments);

// Vets a read trust file: schema version 1 and at most 16 devices, then each device in file
// order (identifiers, sender, Tailscale peer ID, ssh address, uniqueness, port, user, SSH
// files). An SSH file path must be absolute and free of blanks, control bytes, "%", "$" and
// quotes, which ssh would expand or split.
Status vet_trusted_devices(const Trust& trust);

struct SelectedProfile {
    TrustedDevice device;
    ProfileBinding profile;
    std::shared_ptr<const DeviceRoute> route;
};

// The single current profile of a reachable device whose profile_id (for a canonical UUID
// text) or display name (any other text) is `text`: "catalog_profile_unavailable" for none,
// "catalog_ambiguous_profile" for more than one.
Result<SelectedProfile> select_profile(DiscoverySnapshot snapshot, const std::string& text);

}  // namespace mivak
