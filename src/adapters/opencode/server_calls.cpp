/*
 * Implements the GET calls to an OpenCode server and the session identity check built from them.
 * Every call goes through get_opencode_json, which turns status codes into error codes and yields
 * only a 200 JSON answer. check_opencode_session runs in a fixed order: resolve the URL, check
 * health, validate the id, read the session object, fetch the status object, get the run state,
 * then read the authorization. It stops at the first error and otherwise returns an evidence
 * object.
 */
#include "adapters/opencode/server_calls.hpp"

#include <nlohmann/json.hpp>

#include "adapters/opencode/client.hpp"
#include "adapters/opencode/credentials.hpp"
#include "adapters/opencode/opencode_adapter.hpp"
#include "adapters/opencode/percent_encode.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace mivak {

namespace {

CodedError invalid_response() { return CodedError::code("opencode_invalid_response"); }

// Returns a pointer into `object`, or null when the key is absent. The pointer is usable only as
// long as `object` lives.
const Json* member(const Json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The session's "directory" denotes the workspace: the same bytes, or the same path once a
// leading "~" is expanded and the path is normalised by its text.
bool denotes_workspace(const std::string& directory, const std::string& workspace) {
    // Exact bytes are compared first. The normalised form must also be valid UTF-8 to match, so
    // "~/proj" matches only when expansion and normalisation give exactly the workspace text.
    if (directory == workspace) return true;
    std::string normalised = lexical_normalize_path(expand_tilde(directory)).native();
    return is_valid_utf8(normalised) && normalised == workspace;
}

// Checks the session object against the address; its "id" as the server gave it.
Result<std::string> checked_session_id(const Json& session, const NativeAddress& address) {
    if (!session.is_object()) return invalid_response();
    const Json* time = member(session, "time");
    const Json* id = member(session, "id");
    const Json* directory = member(session, "directory");
    // Time, id and directory must each be present with the right type. A different id is treated
    // as a malformed answer, not a changed identity.
    if (time == nullptr || id == nullptr || !id->is_string() ||
        id->get_ref<const std::string&>() != address.session_id || !time->is_object() || directory == nullptr ||
        !directory->is_string() || directory->get_ref<const std::string&>().empty())
        return invalid_response();
    // Only a directory mismatch counts as a changed identity.
    if (!denotes_workspace(directory->get<std::string>(), address.workspace))
        return CodedError::code("recipient_identity_changed");
    const Json* archived = member(*time, "archived");
    // Any non-null archived value marks the session archived. An absent or null value means it is
    // live.
    if (archived != nullptr && !archived->is_null()) return CodedError::code("recipient_session_archived");
    return id->get<std::string>();
}

}  // namespace

Result<Json> get_opencode_json(const OpenCodeServer& server, const std::string& path,
                               const std::optional<std::string>& directory) {
    OpenCodeResult result = opencode_request(server, path, directory, std::nullopt);
    // Transport failures keep their own error, and the status mapping applies only to answers.
    if (auto* failure = std::get_if<OpenCodeFailure>(&result)) return std::move(failure->error);
    auto& response = std::get<OpenCodeResponse>(result);
    if (response.status == 401) return CodedError::code("opencode_unauthorized");
    if (response.status == 404) return CodedError::code("recipient_not_in_opencode_server");
    // A 200 without JSON also yields "opencode_http_200".
    if (response.status != 200 || !response.json)
        return CodedError::owned_code("opencode_http_" + std::to_string(response.status));
    return std::move(*response.json);
}

Result<std::string> get_opencode_health(const OpenCodeServer& server) {
    MIVAK_TRY(Json health, get_opencode_json(server, "/global/health", std::nullopt));
    if (!health.is_object()) return invalid_response();
    const Json* healthy = member(health, "healthy");
    const Json* version = member(health, "version");
    // A "healthy" of false fails the same way as a missing or mistyped field.
    if (healthy == nullptr || !healthy->is_boolean() || !healthy->get<bool>() || version == nullptr || !version->is_string())
        return invalid_response();
    return version->get<std::string>();
}

Result<Json> get_opencode_session_status(const OpenCodeServer& server, const std::optional<std::string>& directory) {
    std::optional<std::string> query;
    // An empty directory is sent as no directory, the same as none.
    if (directory && !directory->empty()) query = directory;
    MIVAK_TRY(Json status, get_opencode_json(server, "/session/status", query));
    if (!status.is_object()) return invalid_response();
    return status;
}

Result<std::string> parse_session_status(const Json& status_object, const std::string& session_id) {
    const Json* entry = member(status_object, session_id.c_str());
    if (entry == nullptr || entry->is_null()) return std::string("idle");
    if (!entry->is_object()) return invalid_response();
    const Json* type = member(*entry, "type");
    if (type == nullptr || !type->is_string()) return invalid_response();
    const auto& text = type->get_ref<const std::string&>();
    // Any other type string is rejected rather than passed on.
    if (text != "idle" && text != "busy" && text != "retry") return invalid_response();
    return text;
}

Result<Json> check_opencode_session(const NativeAddress& address) {
    MIVAK_TRY(OpenCodeServer server, resolve_opencode_url(address.url));
    MIVAK_TRY(std::string version, get_opencode_health(server));
    // The id is validated before it goes into the request path.
    if (!is_valid_opencode_session_id(address.session_id)) return CodedError::code("invalid_opencode_session_id");
    MIVAK_TRY(Json session,
              get_opencode_json(server, "/session/" + percent_encode(address.session_id, false), address.workspace));
    MIVAK_TRY(std::string session_id, checked_session_id(session, address));
    // The status is fetched for the same workspace the session was read under.
    MIVAK_TRY(Json statuses, get_opencode_session_status(server, address.workspace));
    MIVAK_TRY(std::string runtime_status, parse_session_status(statuses, address.session_id));
    // The evidence records only whether credentials exist, never their value.
    MIVAK_TRY(std::optional<std::string> authorization, opencode_authorization());

    Json evidence = Json::object();
    evidence["harness"] = "opencode";
    evidence["session_id"] = std::move(session_id);
    evidence["workspace"] = address.workspace;
    evidence["url"] = server.url;
    evidence["server_version"] = std::move(version);
    evidence["runtime_status"] = std::move(runtime_status);
    evidence["transport"] = "opencode_http_prompt_async";
    evidence["authenticated"] = authorization.has_value();
    return evidence;
}

}  // namespace mivak
