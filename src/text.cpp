/*
 * Decodes UTF-8 one character at a time and builds validation, repair and trimming on that
 * decoder. decode_utf8_at accepts only shortest-form sequences of scalar values up to U+10FFFF and
 * reports any other byte as a one-byte invalid character, so callers always advance by at least
 * one byte. Trimming scans forward from the start and backward from the end, using
 * start_of_last_char to find where the last character begins; each scan stops at the first
 * ill-formed or kept character.
 */
#include "text.hpp"

namespace mivak {

namespace {

// Continuation bytes have the bit form 10xxxxxx.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The offset where the character that ends at `end` starts, or end - 1 when the bytes before
// `end` are not one well-formed character.
std::size_t start_of_last_char(std::string_view text, std::size_t end) {
    // Steps back over at most three continuation bytes. For "é" (C3 A9) ending at end, start moves
    // from A9 to C3, which decodes with length 2 and is returned. Requires end of at least 1.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start])))
        --start;
    Utf8Char c = decode_utf8_at(text, start);
    if (c.valid && start + c.length == end) return start;
    // Falling back to one byte makes a stray byte read as one ill-formed character, which stops
    // the backward trim.
    return end - 1;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_blank_code_point(char32_t c) { return is_unicode_white_space(c) || (c >= 0x1C && c <= 0x1F); }

Utf8Char decode_utf8_at(std::string_view text, std::size_t offset) {
    // Past the end the default result has length 0 and valid false.
    if (offset >= text.size()) return {};
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length;
    char32_t code_point;
    char32_t minimum;
    // C0 and C1 could only start overlong forms, and F5 to FF would exceed U+10FFFF, so they fall
    // through to the invalid branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code_point = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code_point = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code_point = lead & 0x07, minimum = 0x10000;
    } else {
        return {lead, 1, false};
    }
    // A sequence cut off by the end of the text is ill-formed.
    if (offset + length > text.size()) return {lead, 1, false};
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(byte(i))) return {lead, 1, false};
        // Adds six bits per continuation byte: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        code_point = (code_point << 6) | (byte(i) & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 yields 0, below 0x800), values past U+10FFFF and UTF-16
    // surrogates.
    if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
        return {lead, 1, false};
    return {code_point, length, true};
}

namespace {

// The text without characters of `is_trimmed` at either end; ill-formed bytes are never trimmed.
std::string_view trim_code_points(std::string_view text, bool (*is_trimmed)(char32_t)) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        Utf8Char c = decode_utf8_at(text, begin);
        if (!c.valid || !is_trimmed(c.code_point)) break;
        begin += c.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = start_of_last_char(text, end);
        Utf8Char c = decode_utf8_at(text, start);
        if (!c.valid || start + c.length != end || !is_trimmed(c.code_point)) break;
        end = start;
    }
    // The result is a view into `text`, valid only while the caller's buffer lives.
    return text.substr(begin, end - begin);
}

}  // namespace

std::string_view trim_blank(std::string_view text) { return trim_code_points(text, is_blank_code_point); }

std::string_view trim_white_space(std::string_view text) { return trim_code_points(text, is_unicode_white_space); }

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        Utf8Char c = decode_utf8_at(text, i);
        if (!c.valid) return false;
        i += c.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        Utf8Char c = decode_utf8_at(text, i);
        // An invalid decode always has length 1, so each bad byte becomes one U+FFFD: E2 82
        // followed by 'a' gives two replacements and then 'a'.
        if (c.valid)
            out.append(text.substr(i, c.length));
        else
            out.append("\xEF\xBF\xBD");
        i += c.length;
    }
    return out;
}

}  // namespace mivak
