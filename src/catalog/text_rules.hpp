// The small text rules every catalogue check uses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace mivak {

// The byte limits of the catalogue's free texts.
inline constexpr std::size_t catalog_name_limit = 128;  // device and display names
inline constexpr std::size_t catalog_role_limit = 1024;

// 1 to `limit` bytes of UTF-8 without control characters (C0, DEL, C1):
// "catalog_invalid_text".
Status check_catalog_text(std::string_view text, std::size_t limit);

// A UUID in its canonical form (lower-case, hyphenated, 36 characters) and nothing else:
// "invalid_uuid" for a text that is no UUID, "catalog_requires_canonical_uuid" for a UUID in
// another notation.
Status require_canonical_uuid(std::string_view text);

// The mailbox's peer-name rule applied to a peer name inside a catalogue record:
// "invalid_peer_name".
Status check_catalog_peer_name(std::string_view text);

// The text when it is 1 to 128 bytes of ASCII letters, digits, "_" and "-"; else nothing.
std::optional<std::string> is_valid_catalog_name(const std::optional<std::string>& text);

}  // namespace mivak
