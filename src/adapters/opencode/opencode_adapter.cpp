#include "adapters/opencode/opencode_adapter.hpp"

#include "adapters/opencode/url.hpp"
#include "paths.hpp"

namespace mivak {

namespace {

bool is_session_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

bool is_valid_opencode_session_id(std::string_view session_id) {
    if (session_id.size() < 4 || session_id.size() > 256 || session_id.substr(0, 3) != "ses") return false;
    for (char c : session_id)
        if (!is_session_id_char(c)) return false;
    return true;
}

Result<NativeAddress> OpenCodeAdapter::validate_address(const std::string& session_id, const std::string& workspace,
                                                        const std::optional<std::string>& socket,
                                                        const std::optional<std::string>& url) const {
    if (!is_valid_opencode_session_id(session_id)) return CodedError::code("invalid_opencode_session_id");
    if (socket) return CodedError::code("opencode_uses_a_server_url_not_a_socket");
    NativeAddress address;
    address.session_id = session_id;
    MIVAK_TRY(address.url, parse_opencode_url(url));
    MIVAK_TRY(address.workspace, canonical_workspace(workspace));
    return address;
}

}  // namespace mivak
