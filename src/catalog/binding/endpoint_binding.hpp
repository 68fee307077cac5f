// The check a serving endpoint runs before it serves and before every call: its catalogue
// still describes the mailbox and sender it was started with, and which publications it
// offers now.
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

}  // namespace mivak
