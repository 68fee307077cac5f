#include "uuid.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

#include "random_bytes.hpp"

namespace mivak {

namespace {

// Removes every occurrence in one pass from left to right: text that only comes together once
// an occurrence is removed is kept.
void remove_all(std::string& text, std::string_view what) {
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos;) text.erase(at, what.size());
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string format_uuid(const std::array<std::uint8_t, 16>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace

Result<std::string> parse_uuid(std::string_view text) {
    std::string rest(text);
    remove_all(rest, "urn:");
    remove_all(rest, "uuid:");
    std::size_t begin = rest.find_first_not_of("{}");
    if (begin == std::string::npos) return CodedError::code("invalid_uuid");
    std::size_t end = rest.find_last_not_of("{}");
    rest = rest.substr(begin, end - begin + 1);
    remove_all(rest, "-");
    if (rest.size() != 32) return CodedError::code("invalid_uuid");
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 16; ++i) {
        int high = hex_value(rest[2 * i]);
        int low = hex_value(rest[2 * i + 1]);
        if (high < 0 || low < 0) return CodedError::code("invalid_uuid");
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return format_uuid(bytes);
}

std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> bytes{};
    // The kernel's random source cannot fail once it is initialised; without it no identifier
    // can be made safely.
    if (!fill_random_bytes(bytes.data(), bytes.size())) throw std::runtime_error("getrandom failed");
    bytes[6] = (bytes[6] & 0x0F) | 0x40;
    bytes[8] = (bytes[8] & 0x3F) | 0x80;
    return format_uuid(bytes);
}

}  // namespace mivak
