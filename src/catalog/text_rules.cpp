#include "catalog/text_rules.hpp"

#include "store/peers.hpp"
#include "uuid.hpp"

namespace mivak {

Status require_canonical_uuid(std::string_view text) {
    MIVAK_TRY(std::string canonical, parse_uuid(text));
    if (canonical != text) return CodedError::code("catalog_requires_canonical_uuid");
    return {};
}

Status check_catalog_peer_name(std::string_view text) {
    if (!is_valid_peer_name(text)) return CodedError::code("invalid_peer_name");
    return {};
}

}  // namespace mivak
