// The session and source objects that OpenCode session discovery reports.
#pragma once

#include <cstdint>
#include <string>

#include "error.hpp"
#include <nlohmann/json.hpp>

#include "json_types.hpp"

namespace mivak {

// A discovered OpenCode session: harness, session_id, workspace, runtime_status,
// runtime_reason, source, url and updated_at, in this order.
struct DiscoveredOpenCodeSession {
    std::string session_id;
    std::string workspace;
    std::string runtime_status;
    const char* runtime_reason;
    const char* source;
    Json url;
    Json updated_at;
};
Json opencode_session_json(DiscoveredOpenCodeSession session);

// Whole seconds (rounded toward minus infinity) of a JSON integer of milliseconds, signed or
// unsigned; null for anything else.
Json millis_to_seconds(const Json& value);

// Counts one rejected record: "status" becomes "partial", "detail" keeps a text it holds or
// becomes `detail`, and "rejected" (added last at the first rejection) grows by one.
void reject_record(Json& source, const char* detail);

// Marks the source unavailable with the failure's code: a coded failure as it is, any other
// with `prefix` in front of its code.
void mark_unavailable(Json& source, const CodedError& error, const char* prefix);

}  // namespace mivak
