// The adapter of OpenCode sessions: a session of an OpenCode server on a loopback address,
// checked through the server's health, session and status answers and woken by posting the
// notice as a prompt to the session's prompt_async endpoint.
#pragma once

#include <string_view>

#include "adapters/harness_adapter.hpp"

namespace mivak {

// 4 to 256 bytes, starting with "ses", only ASCII letters, digits, "-", "." and "_".
bool is_valid_opencode_session_id(std::string_view session_id);

class OpenCodeAdapter final : public HarnessAdapter {
public:
    std::string_view harness() const override { return "opencode"; }

    // An OpenCode session id, no socket, a loopback server URL (the default server when none
    // is given) and an existing workspace directory.
    Result<NativeAddress> validate_address(const std::string& session_id, const std::string& workspace,
                                           const std::optional<std::string>& socket,
                                           const std::optional<std::string>& url) const override;

    // Checks the session (health, session, status), asks the state check, then posts the
    // notice once. The server's answer decides the submission: 204 submitted, a refusal
    // (4xx) not submitted, anything else of unknown fate.
    NotificationOutcome deliver(const NativeAddress& address, const Row& message, const std::string& text,
                                const NotificationStateCheck& state_check) const override;

    // The evidence of check_opencode_session.
    Result<Json> check_presence(const NativeAddress& address) const override;

    // The sessions of the configured servers (the default server when none is given) and of
    // OpenCode's saved database.
    DiscoveredSessions discover_sessions(const DiscoveryOptions& options) const override;
};

}  // namespace mivak
