// The report of `peer discover`: the sessions every harness discovery found, filtered by
// workspace and put in one deterministic order, the sources consulted, and what it covers.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json_types.hpp"

namespace mivak {

// A session's canonical UUID and its workspace path as reported.
struct SessionIdentity {
    std::string session_id;
    std::string workspace;
};

// The identity in a discovered record: a UUID string (any form parse_uuid reads) and a
// non-empty absolute workspace string; nothing otherwise. A null pointer stands for a missing value.
std::optional<SessionIdentity> session_identity_from_json(const Json* session_id, const Json* workspace);

// The (harness, workspace, session_id) texts of a discovered session; empty for missing members.
std::tuple<std::string, std::string, std::string> discovered_session_key(const Json& session);

bool discovered_session_less(const Json& left, const Json& right);

// A workspace path as the report compares it: "~" expanded, made absolute and normalised by
// its text alone (a symbolic link is not resolved, so a linked workspace is another
// workspace), invalid UTF-8 replaced by U+FFFD.
std::string discovery_workspace_text(const std::string& path);

// True when the session's absolute workspace, as discovery_workspace_text, equals the filter.
bool workspace_matches(const std::string& filter, const Json& session);

// {"sessions": [...], "sources": [...], "scope": "..."}.
Json discovery_report(std::vector<Json> sessions, std::vector<Json> sources, const std::optional<std::string>& filter);

}  // namespace mivak
