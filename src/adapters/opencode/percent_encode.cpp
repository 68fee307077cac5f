/*
 * Percent-encodes text one byte at a time into a growing string. An optional form mode writes a
 * space as "+".
 */
#include "adapters/opencode/percent_encode.hpp"

namespace mivak {

namespace {

bool is_unreserved(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

}  // namespace

void percent_encode_char(unsigned char byte, bool form, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (is_unreserved(byte)) {
        out += static_cast<char>(byte);
    } else if (form && byte == ' ') {
        out += '+';
    } else {
        out += '%';
        // The high nibble comes first: "/" (0x2F) gives "%2F" and byte 0xE9 gives "%E9".
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
}

std::string percent_encode(std::string_view text, bool form) {
    std::string out;
    // Reserves the input length as a floor, since each escaped byte takes three characters.
    out.reserve(text.size());
    for (char c : text) percent_encode_char(static_cast<unsigned char>(c), form, out);
    return out;
}

}  // namespace mivak
