// The catalogue binding: which endpoint, mailbox, catalogue generation, sender and profile
// publications a holder expects, and its JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"

namespace mivak {

struct ProfileBinding {
    std::string profile_id;
    std::string binding_id;
    std::string peer_name;

    bool operator==(const ProfileBinding&) const = default;
};

struct Binding {
    std::uint8_t schema_version = 1;
    std::string device_id;
    std::string mailbox_id;
    std::string generation;
    std::string sender;
    std::vector<ProfileBinding> profiles;

    bool operator==(const Binding&) const = default;
};

// The object form, keys in field order. Never fails.
nlohmann::ordered_json catalog_endpoint_json(const Binding& binding);

// Reads a binding from its object form or from an array of its six values in field order.
// Every member is required; a repeated member, a member of another name or a value of the
// wrong type is refused. Fails with the reader's message as the error's text ("missing field
// `sender`", "duplicate field `profiles`", ...). Judges no values: see validate_binding.
Result<Binding> binding_from_value(const nlohmann::ordered_json& value);
Result<ProfileBinding> profile_binding_from_value(const nlohmann::ordered_json& value);

// The value rules: "catalog_invalid_binding" (schema version other than 1, more than 64
// profiles), "invalid_uuid" or "catalog_requires_canonical_uuid" (an identifier),
// "invalid_peer_name" (the sender or a profile's peer), "catalog_duplicate_profile". An empty
// profile list passes.
Status validate_binding(const Binding& binding);

// True when `presented` reads as a valid binding of the expected endpoint identity that still
// offers every expected profile publication (it may offer more). Never fails.
bool binding_matches(const Binding& expected, const nlohmann::ordered_json* presented);

// True when every wanted profile binding is among the offered ones.
bool profile_bindings_contained(const std::vector<ProfileBinding>& wanted, const std::vector<ProfileBinding>& offered);

// Reads the expected-binding file of `mcp --expect-catalog`: a private file holding one
// binding with at least one profile. "invalid_json" when the text is not one binding.
Result<Binding> read_expected_binding(const std::string& path);

}  // namespace mivak
