// The small calls to an OpenCode server that presence checks, delivery and discovery share.
#pragma once

#include <optional>
#include <string>

#include "adapters/harness_adapter.hpp"
#include "adapters/opencode/url.hpp"
#include "error.hpp"
#include "json_types.hpp"

namespace mivak {

// A GET whose answer must be status 200 with a JSON value: 401 gives "opencode_unauthorized",
// 404 "recipient_not_in_opencode_server", any other status (or 200 without JSON)
// "opencode_http_" and the status; a failed request gives its own code.
Result<Json> get_opencode_json(const OpenCodeServer& server, const std::string& path,
                               const std::optional<std::string>& directory);

// GET /global/health: the server's version when it says it is healthy, else
// "opencode_invalid_response".
Result<std::string> get_opencode_health(const OpenCodeServer& server);

// GET /session/status (with the directory when one is given and not empty): the object of
// session id -> status object.
Result<Json> get_opencode_session_status(const OpenCodeServer& server, const std::optional<std::string>& directory);

// The run state of one session in a status object: "idle" when the session has no entry (or
// null), else its "type" when that is "idle", "busy" or "retry"; anything else gives
// "opencode_invalid_response".
Result<std::string> parse_session_status(const Json& status_object, const std::string& session_id);

// The identity check of a registered session: the server is healthy, the session exists with
// the same id and directory and is not archived, and its run state is known. Returns the
// evidence of `peer check`.
Result<Json> check_opencode_session(const NativeAddress& address);

}  // namespace mivak
