/*
 * Fits Claude Code sessions into the harness adapter interface by passing each call to a Claude
 * helper: address checking, delivery over the session socket, presence checking, and discovery.
 * Discovery reads the agent listing and confirms each entry through claude_session_file_reader.
 */
#include "adapters/claude/claude_adapter.hpp"

#include <nlohmann/json.hpp>

#include "adapters/claude/discovery.hpp"
#include "adapters/claude/live_session.hpp"
#include "adapters/claude/notice.hpp"
#include "adapters/claude/session_recognition.hpp"

namespace mivak {

Result<NativeAddress> ClaudeAdapter::validate_address(const std::string& session_id, const std::string& workspace,
                                                      const std::optional<std::string>& socket,
                                                      const std::optional<std::string>& url) const {
    MIVAK_TRY(NativeAddress address, uuid_session_address(session_id, workspace, url));
    // A socket from the caller is refused only after the UUID and workspace checks pass, so errors
    // in those checks are reported first.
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
