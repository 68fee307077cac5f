// Basic credentials for OpenCode servers, read from the environment on every call.
#pragma once

#include <optional>
#include <string>

#include "error.hpp"

namespace mivak {

// The "Authorization" header value: absent when OPENCODE_SERVER_PASSWORD is unset or empty,
// else "Basic " and the Base64 of user name, ":" and password, the user name being
// OPENCODE_SERVER_USERNAME or "opencode" when that is unset or empty. A name or password that
// is not UTF-8 gives "invalid_opencode_credentials". The value holds the password: never print,
// log or store it.
Result<std::optional<std::string>> opencode_authorization();

}  // namespace mivak
