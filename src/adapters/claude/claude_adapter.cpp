#include "adapters/claude/claude_adapter.hpp"

#include <nlohmann/json.hpp>

#include "adapters/claude/discovery.hpp"
#include "adapters/claude/live_session.hpp"
#include "adapters/claude/notice.hpp"
#include "adapters/claude/session_recognition.hpp"
#include "paths.hpp"
#include "uuid.hpp"

namespace mivak {

Result<NativeAddress> ClaudeAdapter::validate_address(const std::string& session_id, const std::string& workspace,
                                                      const std::optional<std::string>& socket,
                                                      const std::optional<std::string>& url) const {
    NativeAddress address;
    MIVAK_TRY(address.session_id, parse_uuid(session_id));
    if (url) return CodedError::code("url_is_only_for_opencode");
    MIVAK_TRY(address.workspace, canonical_workspace(workspace));
    if (socket) return CodedError::code("claude_socket_is_discovered_from_live_identity");
    return address;
}

NotificationOutcome ClaudeAdapter::deliver(const NativeAddress& address, const Row& message, const std::string& text,
                                           const NotificationStateCheck& state_check) const {
    return deliver_to_claude_session(address, message, text, state_check);
}

Result<Json> ClaudeAdapter::check_presence(const NativeAddress& address) const {
    return check_claude_presence(address);
}

DiscoveredSessions ClaudeAdapter::discover_sessions(const DiscoveryOptions&) const {
    return discover_claude_sessions(list_claude_agents(), claude_session_file_reader);
}

}  // namespace mivak
