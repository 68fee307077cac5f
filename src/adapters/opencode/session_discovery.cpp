/*
 * Gathers OpenCode sessions from each configured server and then from the saved database, and
 * returns one source object per place asked along with the merged session list. For each URL,
 * discover_server fills a ServerSessions. To do so, ask_server resolves the address, checks
 * health, and fetches /session and the status map. take_server_record then turns each record into
 * a session or into a rejection counted on the source. A failure anywhere in ask_server marks that
 * source unavailable and drops any sessions already taken from it. Session ids are deduplicated
 * across servers, with the first server winning, and saved sessions only fill in ids that no
 * server returned.
 */
#include "adapters/opencode/session_discovery.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "adapters/opencode/discovered_records.hpp"
#include "adapters/opencode/opencode_adapter.hpp"
#include "adapters/opencode/saved_sessions.hpp"
#include "adapters/opencode/server_calls.hpp"
#include "adapters/opencode/url.hpp"

namespace mivak {

namespace {

// Passed to reject_record for each record that is malformed, has a bad id or has no parseable
// runtime status.
constexpr const char* kInvalidRecords = "opencode_invalid_session_records";

// Per-server result: the source object reported to the caller and the sessions accepted from that
// server, in record order.
struct ServerSessions {
    Json source;
    std::vector<Json> sessions;
};

// Starting source for a server: status "ok" with every detail null, so a server that answers fully
// keeps this shape with only url and version filled in.
Json initial_server_source() {
    Json source = Json::object();
    source["harness"] = "opencode";
    source["source"] = "opencode_server";
    source["url"] = nullptr;
    source["status"] = "ok";
    source["version"] = nullptr;
    source["error"] = nullptr;
    source["detail"] = nullptr;
    return source;
}

// A parent counts when it is true, a non-zero number, or a non-empty text, array or object.
bool has_parent(const Json& record) {
    // Example: a parentID of "", 0, false or null means a top-level session; "ses_x" or 5 means a
    // child.
    auto parent = record.find("parentID");
    if (parent == record.end()) return false;
    if (parent->is_boolean()) return parent->get<bool>();
    if (parent->is_number()) return parent->get<double>() != 0;
    if (parent->is_string()) return !parent->get_ref<const std::string&>().empty();
    if (parent->is_array() || parent->is_object()) return !parent->empty();
    return false;
}

// Any present, non-null "archived" value, even 0 or false, marks the session archived.
bool is_archived(const Json& time) {
    auto archived = time.find("archived");
    return archived != time.end() && !archived->is_null();
}

bool is_nonempty_string(const Json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() && !found->get_ref<const std::string&>().empty();
}

// Adds one server record to the sessions, skips it (a child or archived session) or counts it
// as rejected.
void take_server_record(const Json& record, const Json& statuses, const std::string& url, ServerSessions& found) {
    // A record must be an object with an object "time"; anything else is counted as rejected
    // rather than silently skipped.
    if (!record.is_object() || !record.contains("time") || !record["time"].is_object())
        return reject_record(found.source, kInvalidRecords);
    const Json& time = record["time"];
    // Children and archived sessions are dropped without a rejection. This comes before the id
    // check, so a child with a bad id is not counted.
    if (has_parent(record) || is_archived(time)) return;
    auto id = record.find("id");
    if (!is_nonempty_string(record, "directory") || id == record.end() || !id->is_string() ||
        !is_valid_opencode_session_id(id->get_ref<const std::string&>()))
        return reject_record(found.source, kInvalidRecords);
    // When parse_session_status yields nothing for this id, the record is rejected instead of
    // being listed with an unknown status.
    std::string session_id = id->get<std::string>();
    auto runtime_status = parse_session_status(statuses, session_id);
    if (!runtime_status) return reject_record(found.source, kInvalidRecords);
    // A missing "updated" becomes null; otherwise millis_to_seconds converts the millisecond
    // value.
    auto updated = time.find("updated");
    found.sessions.push_back(opencode_session_json({std::move(session_id), record["directory"].get<std::string>(),
                                                    std::move(*runtime_status), "server_status", "opencode_server",
                                                    Json(url),
                                                    updated == time.end() ? Json(nullptr) : millis_to_seconds(*updated)}));
}

Status ask_server(const std::string& url_text, const std::optional<std::string>& workspace, ServerSessions& found) {
    // Each step ends the exchange on its first error; url is written into the source before the
    // health check, so it is already set when a later step fails.
    MIVAK_TRY(OpenCodeServer server, resolve_opencode_url(url_text));
    found.source["url"] = server.url;
    MIVAK_TRY(std::string version, get_opencode_health(server));
    found.source["version"] = std::move(version);
    std::optional<std::string> directory;
    // An empty workspace is not sent as a directory filter for /session; the status call gets the
    // workspace as given.
    if (workspace && !workspace->empty()) directory = workspace;
    MIVAK_TRY(Json records, get_opencode_json(server, "/session", directory));
    MIVAK_TRY(Json statuses, get_opencode_session_status(server, workspace));
    // Checked after both requests, so a non-array session list fails the whole server even though
    // statuses were fetched.
    if (!records.is_array()) return CodedError::code("opencode_invalid_response");
    for (const Json& record : records) take_server_record(record, statuses, server.url, found);
    return {};
}

ServerSessions discover_server(const std::string& url_text, const std::optional<std::string>& workspace) {
    ServerSessions found{initial_server_source(), {}};
    Status asked = ask_server(url_text, workspace, found);
    // On failure, sessions already taken are cleared, so a server is either fully listed or
    // contributes nothing.
    if (!asked) {
        mark_unavailable(found.source, asked.error(), "opencode_");
        found.sessions.clear();
    }
    return found;
}

}  // namespace

DiscoveredSessions discover_opencode_sessions(const std::optional<std::vector<std::string>>& urls,
                                              const std::optional<std::string>& workspace) {
    DiscoveredSessions result;
    // Ids already listed. The first server to list an id wins; e.g. servers A and B both returning
    // ses_1 give one entry, from A.
    std::set<std::string> seen;
    std::vector<std::string> servers = urls ? *urls : std::vector<std::string>{kDefaultOpenCodeUrl};
    for (const std::string& url : servers) {
        ServerSessions found = discover_server(url, workspace);
        result.sources.push_back(std::move(found.source));
        for (Json& session : found.sessions)
            if (seen.insert(session["session_id"].get<std::string>()).second)
                result.sessions.push_back(std::move(session));
    }
    // The saved database is read after every server, and its source is added even when servers
    // answered.
    SavedOpenCodeSessions saved = read_saved_opencode_sessions(saved_opencode_database());
    result.sources.push_back(std::move(saved.source));
    for (Json& session : saved.sessions)
        if (!seen.contains(session["session_id"].get<std::string>())) result.sessions.push_back(std::move(session));
    return result;
}

}  // namespace mivak
