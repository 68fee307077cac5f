#include "adapters/claude/claude_adapter.hpp"

namespace mivak {

Result<NativeAddress> ClaudeAdapter::validate_address(const std::string& session_id, const std::string& workspace,
                                                      const std::optional<std::string>& socket,
                                                      const std::optional<std::string>& url) const {
    MIVAK_TRY(NativeAddress address, uuid_session_address(session_id, workspace, url));
    if (socket) return CodedError::code("claude_socket_is_discovered_from_live_identity");
    return address;
}

}  // namespace mivak
