// The adapter of OpenCode sessions.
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
};

}  // namespace mivak
