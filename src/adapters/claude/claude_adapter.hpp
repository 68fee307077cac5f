// The adapter of Claude Code sessions.
#pragma once

#include "adapters/harness_adapter.hpp"

namespace mivak {

class ClaudeAdapter final : public HarnessAdapter {
public:
    std::string_view harness() const override { return "claude"; }

    // A UUID session and an existing workspace directory; the socket is found from the live
    // session, so neither a socket nor a URL is accepted.
    Result<NativeAddress> validate_address(const std::string& session_id, const std::string& workspace,
                                           const std::optional<std::string>& socket,
                                           const std::optional<std::string>& url) const override;

    // One JSON line on the live session's messaging socket.
    NotificationOutcome deliver(const NativeAddress& address, const Row& message, const std::string& text,
                                const NotificationStateCheck& state_check) const override;

    // The live session's messaging socket as evidence.
    Result<Json> check_presence(const NativeAddress& address) const override;

    // The sessions of `claude agents --json` confirmed by their session files; no option is used.
    DiscoveredSessions discover_sessions(const DiscoveryOptions& options) const override;
};

}  // namespace mivak
