/*
 * Checks catalogue texts against fixed byte and character rules and reports the catalogue's coded
 * errors. Each check is independent and keeps no state.
 */
#include "catalog/text_rules.hpp"

#include "store/peers.hpp"
#include "text.hpp"
#include "uuid.hpp"

namespace mivak {

namespace {

// Compares decoded code points, so C1 U+0085, two bytes in UTF-8, is caught as well as single
// control bytes.
bool is_control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_catalog_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

Status check_catalog_text(std::string_view text, std::size_t limit) {
    // The limit counts bytes before any decoding, and an empty text fails too.
    if (text.empty() || text.size() > limit) return CodedError::code("catalog_invalid_text");
    for (std::size_t at = 0; at < text.size();) {
        Utf8Char c = decode_utf8_at(text, at);
        if (!c.valid || is_control_character(c.code_point)) return CodedError::code("catalog_invalid_text");
        at += c.length;
    }
    return {};
}

Status require_canonical_uuid(std::string_view text) {
    MIVAK_TRY(std::string canonical, parse_uuid(text));
    // parse_uuid yields the canonical form, so any notation it accepts other than that exact text
    // fails.
    if (canonical != text) return CodedError::code("catalog_requires_canonical_uuid");
    return {};
}

Status check_catalog_peer_name(std::string_view text) {
    if (!is_valid_peer_name(text)) return CodedError::code("invalid_peer_name");
    return {};
}

std::optional<std::string> is_valid_catalog_name(const std::optional<std::string>& text) {
    // A null, empty or over-128-byte text yields nothing, and so does any byte outside letters,
    // digits, "_" and "-".
    if (!text || text->empty() || text->size() > catalog_name_limit) return std::nullopt;
    for (char c : *text)
        if (!is_catalog_name_byte(c)) return std::nullopt;
    return text;
}

}  // namespace mivak
