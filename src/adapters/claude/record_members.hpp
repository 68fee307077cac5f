// Reading members of the JSON records that Claude Code writes (agents listing, session files).
#pragma once

#include <string>

#include "json_types.hpp"

namespace mivak {

// The member `key` of an object, or nullptr when it is missing.
const Json* record_member(const Json& record, const char* key);

// True when the member `key` is a string equal byte for byte to `expected`.
bool record_string_equals(const Json& record, const char* key, const std::string& expected);

}  // namespace mivak
