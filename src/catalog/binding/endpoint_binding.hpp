// The checks of the identity data a binding is made of: a serving endpoint's own catalogue,
// before it serves and before every call, and a directory fetched from a pinned device.
#pragma once

#include <string>
#include <string_view>

#include "catalog/binding/binding.hpp"
#include "catalog/records.hpp"
#include "error.hpp"

namespace mivak {

// The binding of a built directory: its identity and one profile binding per "current"
// profile, in directory order; changed and retired profiles are left out.
Binding current_binding(const Directory& directory);

// True when the two absolute paths name the same components: repeated "/", a trailing "/" and
// "." components make no difference.
bool same_path_components(std::string_view a, std::string_view b);

// Loads the catalogue at `config`, requires its database to be `database` (after expand_tilde
// and normalize_path) and its sender to be `peer`, else "catalog_endpoint_binding_mismatch",
// builds the directory again and returns its current binding. Reads the catalogue and the
// mailbox each time; keeps nothing.
Result<Binding> check_endpoint_binding(const std::string& config, const std::string& database,
                                       const std::string& peer);

// Vets a directory fetched from `device` before it is accepted: its version, identity and
// sender must be the pinned ones and it holds at most 64 profiles, else
// "catalog_endpoint_binding_mismatch"; then the text rules of its device name and of each
// profile ("catalog_invalid_text", "invalid_uuid", "catalog_requires_canonical_uuid",
// "invalid_peer_name"), and "catalog_invalid_profile" for a repeated profile or a delivery,
// binding state or runtime status outside its values.
Status check_directory_binding(const TrustedDevice& device, const Directory& directory);

}  // namespace mivak
