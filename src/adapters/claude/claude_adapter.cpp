#include "adapters/claude/claude_adapter.hpp"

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

}  // namespace mivak
