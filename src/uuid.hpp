// Reading and making UUIDs in their canonical form (36 lowercase characters, hyphenated).
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace mivak {

// Accepts the hyphenated, braced, "urn:uuid:" and bare 32-digit forms in either case;
// fails with "invalid_uuid".
Result<std::string> parse_uuid(std::string_view text);

// A new random version-4 UUID.
std::string new_uuid_v4();

}  // namespace mivak
