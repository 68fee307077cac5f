#include "adapters/codex/codex_adapter.hpp"

#include "paths.hpp"
#include "text.hpp"
#include "uuid.hpp"

namespace mivak {

Result<NativeAddress> CodexAdapter::validate_address(const std::string& session_id, const std::string& workspace,
                                                     const std::optional<std::string>& socket,
                                                     const std::optional<std::string>& url) const {
    NativeAddress address;
    MIVAK_TRY(address.session_id, parse_uuid(session_id));
    if (url) return CodedError::code("url_is_only_for_opencode");
    MIVAK_TRY(address.workspace, canonical_workspace(workspace));
    if (socket) address.socket = to_valid_utf8(resolve_path(*socket).native());
    return address;
}

Cleanup CodexAdapter::withdraw_notification(const NativeAddress&, const Row&) const {
    return Cleanup{CleanupStatus::unsupported, "adapter_unavailable", std::nullopt};
}

}  // namespace mivak
