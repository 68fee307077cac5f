/*
 * Validates OpenCode addresses and maps a prompt_async result to a submission outcome. Delivery
 * stops as not submitted at the first failing step: URL resolution, the session check, the
 * caller's state check and a last interrupt check. Only then does it post the notice once.
 * Discovery passes the configured server URLs on, or no list when none are configured.
 */
#include "adapters/opencode/opencode_adapter.hpp"

#include <nlohmann/json.hpp>

#include "adapters/opencode/client.hpp"
#include "adapters/opencode/percent_encode.hpp"
#include "adapters/opencode/server_calls.hpp"
#include "adapters/opencode/session_discovery.hpp"
#include "adapters/opencode/url.hpp"
#include "interrupt_flag.hpp"
#include "paths.hpp"

namespace mivak {

namespace {

bool is_session_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// For example, status 503 gives "opencode_http_503".
std::string http_code(std::uint16_t status) { return "opencode_http_" + std::to_string(status); }

// The outcome of a prompt_async request by its result.
NotificationOutcome prompt_outcome(const OpenCodeResult& result) {
    // A failure after the body began sending may have reached the server, so its fate is unknown.
    // A failure before that cannot have reached it.
    if (const auto* failure = std::get_if<OpenCodeFailure>(&result)) {
        std::string code = owned_error_code(failure->error);
        return failure->body_started ? outcome_submission_unknown(code) : outcome_not_submitted(code);
    }
    std::uint16_t status = std::get<OpenCodeResponse>(result).status;
    // 204 is the only accepted answer, and any other 4xx is a refusal. Every remaining status is
    // of unknown fate: 500 gives submission_unknown with "opencode_http_500".
    if (status == 204) return outcome_submitted("opencode_prompt_async_accepted");
    if (status == 401) return outcome_not_submitted("opencode_unauthorized");
    if (status == 404) return outcome_not_submitted("recipient_not_in_opencode_server");
    if (status >= 400 && status <= 499) return outcome_not_submitted(http_code(status));
    return outcome_submission_unknown(http_code(status));
}

}  // namespace

bool is_valid_opencode_session_id(std::string_view session_id) {
    // Example: "ses" alone is too short, and "sesX/1" passes the prefix and length tests but fails
    // on "/".
    if (session_id.size() < 4 || session_id.size() > 256 || session_id.substr(0, 3) != "ses") return false;
    for (char c : session_id)
        if (!is_session_id_char(c)) return false;
    return true;
}

Result<NativeAddress> OpenCodeAdapter::validate_address(const std::string& session_id, const std::string& workspace,
                                                        const std::optional<std::string>& socket,
                                                        const std::optional<std::string>& url) const {
    if (!is_valid_opencode_session_id(session_id)) return CodedError::code("invalid_opencode_session_id");
    if (socket) return CodedError::code("opencode_uses_a_server_url_not_a_socket");
    NativeAddress address;
    address.session_id = session_id;
    MIVAK_TRY(address.url, parse_opencode_url(url));
    MIVAK_TRY(address.workspace, canonical_workspace(workspace));
    return address;
}

NotificationOutcome OpenCodeAdapter::deliver(const NativeAddress& address, const Row&, const std::string& text,
                                             const NotificationStateCheck& state_check) const {
    auto server = resolve_opencode_url(address.url);
    if (!server) return outcome_not_submitted(owned_error_code(server.error()));
    auto session = check_opencode_session(address);
    if (!session) return outcome_not_submitted(owned_error_code(session.error()));
    auto state = state_check();
    if (!state) return outcome_not_submitted(owned_error_code(state.error()));
    // A set value from the state check is a reason to skip. An empty one lets delivery go on.
    if (*state) return outcome_not_submitted(std::string(skip_reason_text(**state)));
    // This is the last interrupt check before the request. Once the body has started, an interrupt
    // no longer stops it.
    if (interrupted_now()) return outcome_not_submitted("interrupted");
    // Valid ids hold only unreserved bytes, so the non-form encoding leaves them unchanged.
    std::string path = "/session/" + percent_encode(address.session_id, false) + "/prompt_async";
    return prompt_outcome(opencode_request(*server, path, address.workspace, text));
}

Result<Json> OpenCodeAdapter::check_presence(const NativeAddress& address) const {
    return check_opencode_session(address);
}

DiscoveredSessions OpenCodeAdapter::discover_sessions(const DiscoveryOptions& options) const {
    std::optional<std::vector<std::string>> urls;
    // An empty list is passed on as no list at all.
    if (!options.opencode_urls.empty()) urls = options.opencode_urls;
    return discover_opencode_sessions(urls, options.workspace);
}

}  // namespace mivak
