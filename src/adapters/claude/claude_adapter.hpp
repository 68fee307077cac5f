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
};

}  // namespace mivak
