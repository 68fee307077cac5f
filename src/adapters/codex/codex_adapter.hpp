// The adapter of Codex sessions: through the session's app-server socket when its address has
// one, else through `codex queue` and Codex's state database.
#pragma once

#include "adapters/harness_adapter.hpp"

namespace mivak {

class CodexAdapter final : public HarnessAdapter {
public:
    std::string_view harness() const override { return "codex"; }

    // A UUID session, no URL, an existing workspace directory, and an optional app-server
    // socket path stored absolute (an empty one is stored as none).
    Result<NativeAddress> validate_address(const std::string& session_id, const std::string& workspace,
                                           const std::optional<std::string>& socket,
                                           const std::optional<std::string>& url) const override;

    NotificationOutcome deliver(const NativeAddress& address, const Row& message, const std::string& text,
                                const NotificationStateCheck& state_check) const override;

    Cleanup withdraw_notification(const NativeAddress& address, const Row& message) const override;

    Result<Json> check_presence(const NativeAddress& address) const override;

    DiscoveredSessions discover_sessions(const DiscoveryOptions& options) const override;
};

// The app-server socket of an address; an empty one counts as none.
std::optional<std::string> codex_socket(const NativeAddress& address);

// The evidence that the address's thread is present: through its app-server socket when it has
// one, else in Codex's state database.
Result<Json> check_codex_presence(const NativeAddress& address);

}  // namespace mivak
