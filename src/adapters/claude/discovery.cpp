/*
 * Turns the records of a Claude agent listing into discovered sessions and one source entry.
 * Session IDs are first counted across the whole listing. Each record is then confirmed on its
 * own: a session ID and workspace, a positive pid, an ID listed only once, and a session file read
 * by pid that names the same ID and workspace and an owned messaging socket. A record that fails
 * any step is counted as rejected, and one rejection turns the source status to partial.
 */
#include "adapters/claude/discovery.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "adapters/claude/record_members.hpp"
#include "discovery/discovery_report.hpp"
#include "os/unix/unix_socket.hpp"
#include "uuid.hpp"

namespace mivak {

namespace {

constexpr const char* kPartialDetail = "Some live records could not be verified; run discovery again to refresh.";

// How often each canonical session ID is listed.
std::map<std::string, int> count_session_ids(const std::vector<Json>& records) {
    std::map<std::string, int> counts;
    for (const Json& record : records) {
        if (!record.is_object()) continue;
        const Json* id = record_member(record, "sessionId");
        if (id == nullptr || !id->is_string()) continue;
        // IDs are counted in the form parse_uuid returns, so two spellings that parse to the same
        // UUID count as one ID listed twice.
        if (auto canonical = parse_uuid(id->get_ref<const std::string&>()); canonical.ok()) ++counts[*canonical];
    }
    return counts;
}

std::optional<std::int64_t> positive_pid(const Json& record) {
    const Json* pid = record_member(record, "pid");
    if (pid == nullptr || !pid->is_number_integer()) return std::nullopt;
    // An unsigned JSON integer above INT64_MAX cannot fit the signed result, so it is refused;
    // zero and negative pids are refused in both branches.
    if (pid->is_number_unsigned()) {
        auto value = pid->get<std::uint64_t>();
        if (value == 0 || value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    auto value = pid->get<std::int64_t>();
    if (value <= 0) return std::nullopt;
    return value;
}

// The discovered session of one record, or nothing when the record cannot be confirmed.
std::optional<Json> confirmed_session(const Json& record, const std::map<std::string, int>& counts,
                                      const SessionFileReader& read) {
    if (!record.is_object()) return std::nullopt;
    auto identity = session_identity_from_json(record_member(record, "sessionId"), record_member(record, "cwd"));
    if (!identity) return std::nullopt;
    auto pid = positive_pid(record);
    if (!pid) return std::nullopt;
    // A duplicated ID rejects every record that carries it: two records sharing one ID give two
    // rejections and no session.
    if (counts.at(identity->session_id) > 1) return std::nullopt;
    auto session = read(*pid);
    if (!session.ok() || !session->is_object()) return std::nullopt;
    if (!record_string_equals(*session, "sessionId", identity->session_id) ||
        !record_string_equals(*session, "cwd", identity->workspace))
        return std::nullopt;
    const Json* socket = record_member(*session, "messagingSocketPath");
    // The session is reported as running only when its socket path passes check_owned_socket.
    if (socket == nullptr || !socket->is_string() || !check_owned_socket(socket->get<std::string>()).ok())
        return std::nullopt;
    Json found = Json::object();
    found["harness"] = "claude";
    found["session_id"] = identity->session_id;
    found["workspace"] = identity->workspace;
    found["runtime_status"] = "running";
    found["source"] = "claude_agents";
    found["pid"] = *pid;
    return found;
}

}  // namespace

DiscoveredSessions discover_claude_sessions(const Result<std::vector<Json>>& listing, const SessionFileReader& read) {
    Json source = Json::object();
    source["harness"] = "claude";
    source["source"] = "claude_agents";
    source["status"] = "ok";
    // A failed listing yields no sessions and a single source marked unavailable, with the error
    // code as its detail.
    if (!listing.ok()) {
        source["status"] = "unavailable";
        source["detail"] = owned_error_code(listing.error());
        return DiscoveredSessions{{}, {std::move(source)}};
    }
    auto counts = count_session_ids(*listing);
    DiscoveredSessions discovered;
    std::int64_t rejected = 0;
    for (const Json& record : *listing) {
        if (auto session = confirmed_session(record, counts, read))
            discovered.sessions.push_back(std::move(*session));
        else
            ++rejected;
    }
    if (rejected > 0) {
        source["status"] = "partial";
        source["rejected"] = rejected;
        source["detail"] = kPartialDetail;
    }
    discovered.sources.push_back(std::move(source));
    return discovered;
}

}  // namespace mivak
