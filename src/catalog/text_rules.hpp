// The small text rules every catalogue check uses.
#pragma once

#include <string_view>

#include "error.hpp"

namespace mivak {

// A UUID in its canonical form (lower-case, hyphenated, 36 characters) and nothing else:
// "invalid_uuid" for a text that is no UUID, "catalog_requires_canonical_uuid" for a UUID in
// another notation.
Status require_canonical_uuid(std::string_view text);

// The mailbox's peer-name rule applied to a peer name inside a catalogue record:
// "invalid_peer_name".
Status check_catalog_peer_name(std::string_view text);

}  // namespace mivak
