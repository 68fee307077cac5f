/*
 * Combines the Codex discovery sources. Explicit sockets are the only thing asked when any are
 * given. Otherwise the default control socket under the Codex home and the writer-lock directory
 * are both scanned. The merge keeps every app-server session and every source entry. It adds each
 * writer session only when no app-server session reports the same session_id and workspace pair.
 */
#include "adapters/codex/discovery/codex_discovery.hpp"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "adapters/codex/codex_home.hpp"

namespace mivak {

namespace {

// A session's (session_id, workspace), a missing member counting as absent.
std::pair<std::optional<Json>, std::optional<Json>> session_address(const Json& session) {
    // A missing member yields nullopt, which differs from a JSON null. So a session without a
    // workspace matches only another session that also lacks one.
    auto value = [&](const char* key) -> std::optional<Json> {
        auto found = session.find(key);
        if (found == session.end()) return std::nullopt;
        return *found;
    };
    return {value("session_id"), value("workspace")};
}

}  // namespace

DiscoveredSessions discover_codex_sessions(const std::vector<std::string>& codex_sockets) {
    if (!codex_sockets.empty())
        return merge_codex_discovery(discover_app_server_sessions(codex_sockets, connect_app_server), std::nullopt);
    std::filesystem::path home = codex_home();
    std::string control_socket = (home / "app-server-control/app-server-control.sock").native();
    return merge_codex_discovery(discover_app_server_sessions({control_socket}, connect_app_server),
                                 discover_codex_writers(home / "thread-writer-locks"));
}

DiscoveredSessions merge_codex_discovery(DiscoveredSessions app_servers, std::optional<DiscoveredSessions> writers) {
    if (!writers) return app_servers;
    std::set<std::pair<std::optional<Json>, std::optional<Json>>> served;
    for (const Json& session : app_servers.sessions) served.insert(session_address(session));
    // The whole pair is compared, so the same session_id with a different workspace is kept.
    // Writer sessions are not deduplicated against one another.
    for (Json& session : writers->sessions)
        if (served.count(session_address(session)) == 0) app_servers.sessions.push_back(std::move(session));
    for (Json& source : writers->sources) app_servers.sources.push_back(std::move(source));
    return app_servers;
}

}  // namespace mivak
