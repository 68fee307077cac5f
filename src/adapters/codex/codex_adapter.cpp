#include "adapters/codex/codex_adapter.hpp"

#include "paths.hpp"
#include "text.hpp"

namespace mivak {

Result<NativeAddress> CodexAdapter::validate_address(const std::string& session_id, const std::string& workspace,
                                                     const std::optional<std::string>& socket,
                                                     const std::optional<std::string>& url) const {
    MIVAK_TRY(NativeAddress address, uuid_session_address(session_id, workspace, url));
    if (socket) address.socket = to_valid_utf8(resolve_path(*socket).native());
    return address;
}

Cleanup CodexAdapter::withdraw_notification(const NativeAddress&, const Row&) const {
    return Cleanup{CleanupStatus::unsupported, "adapter_unavailable", std::nullopt};
}

}  // namespace mivak
