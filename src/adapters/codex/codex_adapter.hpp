// The adapter of Codex sessions.
#pragma once

#include "adapters/harness_adapter.hpp"

namespace mivak {

class CodexAdapter final : public HarnessAdapter {
public:
    std::string_view harness() const override { return "codex"; }

    // A UUID session, no URL, an existing workspace directory, and an optional app-server
    // socket path stored absolute.
    Result<NativeAddress> validate_address(const std::string& session_id, const std::string& workspace,
                                           const std::optional<std::string>& socket,
                                           const std::optional<std::string>& url) const override;

    // Withdrawing queued Codex notices is not available in this build.
    Cleanup withdraw_notification(const NativeAddress& address, const Row& message) const override;
};

// The evidence that the address's thread is present: through its app-server socket when it has
// one, else in Codex's state database.
Result<Json> check_codex_presence(const NativeAddress& address);

}  // namespace mivak
