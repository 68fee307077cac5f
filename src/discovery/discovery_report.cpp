/*
 * Builds the `peer discover` report from the sessions and sources the harness discoveries return.
 * When a filter is given, sessions whose workspace, normalised by discovery_workspace_text,
 * differs from it are dropped. The rest are stably sorted by their (harness, workspace,
 * session_id) texts, and a fixed scope sentence is added. session_identity_from_json checks a
 * record's identity on its own: the ID must parse as a UUID and the workspace must be absolute
 * text.
 */
#include "discovery/discovery_report.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "paths.hpp"
#include "text.hpp"
#include "uuid.hpp"

namespace mivak {

namespace {

constexpr const char* kScope =
    "Current local client environment and the listed endpoints only. Unavailable sources do not prove there are "
    "no sessions.";

// A missing or non-string member reads as empty text, which sorts before any non-empty text in the
// same key position.
std::string string_member(const Json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Only a leading "/" counts, so "~/x" or relative text is not absolute and such a session never
// matches a filter.
bool is_absolute_path_text(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return !text.empty() && text.front() == '/';
}

}  // namespace

std::string discovery_workspace_text(const std::string& path) {
    return to_valid_utf8(lexical_normalize_path(expand_tilde(path)).native());
}

// The ID returned is the canonical form parse_uuid yields, while the workspace is kept exactly as
// reported, not normalised.
std::optional<SessionIdentity> session_identity_from_json(const Json* session_id, const Json* workspace) {
    if (session_id == nullptr || !session_id->is_string()) return std::nullopt;
    auto canonical = parse_uuid(session_id->get_ref<const std::string&>());
    if (!canonical.ok()) return std::nullopt;
    if (workspace == nullptr || !is_absolute_path_text(*workspace)) return std::nullopt;
    return SessionIdentity{std::move(*canonical), workspace->get<std::string>()};
}

std::tuple<std::string, std::string, std::string> discovered_session_key(const Json& session) {
    // A non-object entry gets three empty texts, the smallest possible key, so it sorts first.
    if (!session.is_object()) return {};
    return {string_member(session, "harness"), string_member(session, "workspace"),
            string_member(session, "session_id")};
}

bool discovered_session_less(const Json& left, const Json& right) {
    return discovered_session_key(left) < discovered_session_key(right);
}

bool workspace_matches(const std::string& filter, const Json& session) {
    if (!session.is_object()) return false;
    auto workspace = session.find("workspace");
    if (workspace == session.end() || !is_absolute_path_text(*workspace)) return false;
    return discovery_workspace_text(workspace->get<std::string>()) == filter;
}

Json discovery_report(std::vector<Json> sessions, std::vector<Json> sources, const std::optional<std::string>& filter) {
    if (filter)
        std::erase_if(sessions, [&](const Json& session) { return !workspace_matches(*filter, session); });
    // The sort is stable, so sessions with equal keys keep the order the discoveries appended them
    // in, and the same input always gives the same output.
    std::stable_sort(sessions.begin(), sessions.end(), discovered_session_less);
    Json report = Json::object();
    report["sessions"] = Json(std::move(sessions));
    report["sources"] = Json(std::move(sources));
    report["scope"] = kScope;
    return report;
}

}  // namespace mivak
