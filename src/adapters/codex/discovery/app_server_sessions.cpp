// The app-server source of Codex discovery: the loaded threads of each control socket, each one
// read back to confirm its identity and status.
#include <set>

#include <nlohmann/json.hpp>

#include "adapters/codex/discovery/codex_discovery.hpp"
#include "adapters/codex/thread_operations.hpp"
#include "discovery/discovery_report.hpp"
#include "paths.hpp"
#include "text.hpp"
#include "uuid.hpp"

namespace mivak {

namespace {

using Clock = std::chrono::steady_clock;

// Per-socket caps: at most 200 distinct thread ids and 20 distinct cursors, with pages requested
// 100 threads at a time. That allows at most 21 page requests.
constexpr std::size_t kThreadIdLimit = 200;
constexpr std::size_t kCursorLimit = 20;
constexpr int kPageSize = 100;
constexpr const char* kRejectedDetail = "Some loaded records could not be verified.";
constexpr const char* kUnavailableAction =
    "Check the running Codex app-server socket and permissions, or pass --codex-socket. Embedded clients "
    "without a socket are outside this source's coverage.";

// What one socket's listing has gathered so far.
struct SocketScan {
    // This is a reference to the caller's string, so a SocketScan must not outlive the `socket`
    // passed to discover_socket.
    const std::string& socket;
    // The deadline is set only after the connection succeeds, so connecting does not use up the
    // budget.
    Clock::time_point deadline;
    // These are ids already read. Its size enforces the 200-id cap, and it keeps a thread listed
    // on two pages from being read twice.
    std::set<std::string> seen_ids;
    // These are cursors already followed. A cursor seen again means the listing loops, and the
    // listing fails.
    std::set<std::string> seen_cursors;
    int rejected = 0;
    std::vector<Json> sessions;
};

// Failures of a thread read that end the socket rather than count the thread as rejected.
bool ends_socket(const CodedError& error) {
    // Errors other than coded or system kinds always end the socket. Among those kinds, only
    // connection, timeout and limit codes do; any other failure to read one thread only counts it
    // as rejected.
    if (error.kind() != CodedError::Kind::Code && error.kind() != CodedError::Kind::System) return true;
    std::string_view code = error_code(error);
    return code == "codex_rpc_closed" || code == "codex_rpc_timeout" || code == "codex_websocket_failure" ||
           code == "codex_discovery_limit" || code == "codex_discovery_time_limit";
}

const Json* member(const Json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

Json app_server_session(const SessionIdentity& identity, const std::string& status, const std::string& socket) {
    Json session = Json::object();
    session["harness"] = "codex";
    session["session_id"] = identity.session_id;
    session["workspace"] = identity.workspace;
    session["runtime_status"] = status;
    session["source"] = "codex_app_server";
    session["socket"] = socket;
    return session;
}

Status reject(SocketScan& scan) {
    ++scan.rejected;
    return {};
}

// A thread that is no session a peer can wake: not loaded, taking no direct input, or one of
// Codex's own ephemeral helper threads (which refuse queued input).
bool passed_over(const Json& thread, const Json& type) {
    // Direct input has to be explicitly false for the thread to be passed over. A missing member
    // counts as accepting input.
    const Json* direct_input = member(thread, "canAcceptDirectInput");
    const Json* ephemeral = member(thread, "ephemeral");
    return type == "notLoaded" || (direct_input != nullptr && *direct_input == false) ||
           (ephemeral != nullptr && *ephemeral == true);
}

// Reads one listed thread: a live or failed thread becomes a session, one that is passed over
// is left out silently, anything unverifiable counts as rejected.
Status read_listed_thread(RpcConnection& connection, const std::string& id, SocketScan& scan) {
    Json params = Json::object();
    params["threadId"] = id;
    params["includeTurns"] = false;
    auto result = connection.request("thread/read", params);
    if (!result) {
        // A connection-level failure is returned so that the whole listing for this socket stops.
        if (ends_socket(result.error())) return std::move(result).error();
        return reject(scan);
    }
    const Json* thread = result->is_object() ? member(*result, "thread") : nullptr;
    if (thread == nullptr || !thread->is_object()) return reject(scan);
    auto identity = session_identity_from_json(member(*thread, "id"), member(*thread, "cwd"));
    const Json* status = member(*thread, "status");
    const Json* type = status != nullptr && status->is_object() ? member(*status, "type") : nullptr;
    // The identity must parse and must name the id that was requested. A reply about some other
    // thread, or one with no status type, is rejected.
    if (!identity || identity->session_id != id || type == nullptr) return reject(scan);
    // This test runs before the status string is validated. A passed-over thread with an
    // unrecognised status is therefore skipped silently instead of being counted as rejected.
    if (passed_over(*thread, *type)) return {};
    if (!type->is_string() || !is_known_thread_status(type->get_ref<const std::string&>()))
        return reject(scan);
    scan.sessions.push_back(app_server_session(*identity, type->get<std::string>(), scan.socket));
    return {};
}

Status read_page_threads(RpcConnection& connection, const Json& data, SocketScan& scan) {
    for (const Json& element : data) {
        // Both limits are checked before each element. Once 200 ids have been read, the next
        // element fails with "codex_discovery_limit", even if it is a duplicate. A passed deadline
        // also reports that code here, not the time-limit code.
        if (scan.seen_ids.size() >= kThreadIdLimit || Clock::now() >= scan.deadline)
            return CodedError::code("codex_discovery_limit");
        auto id = element.is_string() ? parse_uuid(element.get_ref<const std::string&>())
                                      : Result<std::string>(CodedError::code("invalid_uuid"));
        // A non-string or non-UUID id counts as rejected and is never added to seen_ids.
        if (!id) {
            ++scan.rejected;
            continue;
        }
        // The parsed id is the dedup key, so a thread listed again is skipped without a second
        // read.
        if (!scan.seen_ids.insert(*id).second) continue;
        MIVAK_TRY_STATUS(read_listed_thread(connection, *id, scan));
    }
    return {};
}

// The cursor of the next page, nothing at the end of the listing.
Result<std::optional<std::string>> next_cursor(const Json& page, SocketScan& scan) {
    const Json* cursor = member(page, "nextCursor");
    // A missing or null nextCursor means the last page has been reached.
    if (cursor == nullptr || cursor->is_null()) return std::optional<std::string>();
    if (!cursor->is_string() || scan.seen_cursors.count(cursor->get<std::string>()) > 0)
        return CodedError::code("invalid_discovery_cursor");
    // Twenty cursors are accepted; the 21st fails the listing.
    if (scan.seen_cursors.size() >= kCursorLimit) return CodedError::code("codex_discovery_limit");
    scan.seen_cursors.insert(cursor->get<std::string>());
    return std::optional<std::string>(cursor->get<std::string>());
}

Status list_loaded_threads(RpcConnection& connection, SocketScan& scan) {
    // The first page is requested with a null cursor.
    Json cursor = nullptr;
    for (;;) {
        // This check uses its own code, distinct from the limit code raised inside
        // read_page_threads.
        if (Clock::now() >= scan.deadline) return CodedError::code("codex_discovery_time_limit");
        Json params = Json::object();
        params["cursor"] = cursor;
        params["limit"] = kPageSize;
        MIVAK_TRY(Json page, connection.request("thread/loaded/list", params));
        const Json* data = page.is_object() ? member(page, "data") : nullptr;
        // A page without a "data" array ends the socket's listing.
        if (data == nullptr || !data->is_array()) return CodedError::code("invalid_loaded_threads_response");
        MIVAK_TRY_STATUS(read_page_threads(connection, *data, scan));
        MIVAK_TRY(std::optional<std::string> next, next_cursor(page, scan));
        if (!next) return {};
        cursor = std::move(*next);
    }
}

// The source entry of one socket, and its sessions appended to `found`.
void discover_socket(const std::string& socket, const AppServerConnect& connect, Clock::duration budget,
                     DiscoveredSessions& found) {
    Json source = Json::object();
    source["harness"] = "codex";
    source["source"] = "codex_app_server";
    source["socket"] = socket;
    source["status"] = "ok";
    // The deadline is filled in by the lambda once connected, and the rejected count starts at
    // zero.
    SocketScan scan{socket, {}, {}, {}, 0, {}};
    // Wrapping the work in a lambda collects a connection failure and a listing failure in one
    // `listed` status. The connection closes when the lambda returns.
    Status listed = [&]() -> Status {
        MIVAK_TRY(RpcConnectionPtr connection, connect(socket));
        scan.deadline = Clock::now() + budget;
        return list_loaded_threads(*connection, scan);
    }();
    // Status is "ok" only for a complete listing with no rejections. A complete listing with
    // rejections is "partial". A failed listing is "partial" if any sessions were gathered, else
    // "unavailable" with a next action.
    if (listed && scan.rejected > 0) {
        source["status"] = "partial";
        source["rejected"] = scan.rejected;
        source["detail"] = kRejectedDetail;
    } else if (!listed) {
        bool unavailable = scan.sessions.empty();
        source["status"] = unavailable ? "unavailable" : "partial";
        source["detail"] = owned_error_code(listed.error());
        if (unavailable) source["next_action"] = kUnavailableAction;
    }
    // Sessions gathered before a failure are kept, not discarded.
    std::move(scan.sessions.begin(), scan.sessions.end(), std::back_inserter(found.sessions));
    found.sources.push_back(std::move(source));
}

}  // namespace

DiscoveredSessions discover_app_server_sessions(const std::vector<std::string>& socket_paths,
                                                const AppServerConnect& connect, std::chrono::nanoseconds budget) {
    DiscoveredSessions found;
    std::set<std::string> done;
    for (const std::string& path : socket_paths) {
        // Paths are resolved and made valid UTF-8 before deduplication, so two spellings of the
        // same socket are asked only once.
        std::string socket = to_valid_utf8(resolve_path(path).native());
        if (!done.insert(socket).second) continue;
        // Sockets are asked in order, and each gets the full budget, so total time grows with the
        // number of distinct sockets.
        discover_socket(socket, connect, std::chrono::duration_cast<Clock::duration>(budget), found);
    }
    return found;
}

}  // namespace mivak
