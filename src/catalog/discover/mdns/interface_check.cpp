/*
 * Validates an interface for the mDNS daemon in three stages that stop at the first failure. The
 * name is checked byte by byte, its directory under /sys/class/net must exist, and the hexadecimal
 * text of its flags file must parse and show both the up and multicast bits.
 */
#include "catalog/discover/mdns/interface_check.hpp"

#include <sys/stat.h>

#include <string>

#include "os/unix/proc_fields.hpp"
#include "text.hpp"

namespace mivak {

namespace {

// The Linux IFF_UP and IFF_MULTICAST bits.
constexpr std::uint32_t interface_up = 0x1;
constexpr std::uint32_t interface_multicast = 0x1000;

bool is_name_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool is_mdns_interface_name(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    for (char c : name)
        if (!is_name_byte(c)) return false;
    return true;
}

std::optional<std::uint32_t> parse_interface_flags(std::string_view text) {
    std::string_view rest = trim_white_space(text);
    while (rest.starts_with("0x")) rest.remove_prefix(2);
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    // Accumulates in 64 bits and checks after every digit, so the value cannot wrap before the
    // check. For example, "0x1003" gives 4099, with both required bits set.
    std::uint64_t value = 0;
    for (char c : rest) {
        int digit = hex_digit(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint64_t>(digit);
        if (value > 0xffffffffULL) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

Status check_mdns_interface(std::string_view name) {
    if (!is_mdns_interface_name(name)) return CodedError::code("catalog_interface_not_found");
    std::string path = "/sys/class/net/" + std::string(name);
    struct stat status {};
    // A failed stat for any reason counts as a missing interface, while a failed read of the flags
    // returns its own error.
    if (::stat(path.c_str(), &status) != 0) return CodedError::code("catalog_interface_not_found");
    MIVAK_TRY(std::string text, read_whole_file(path + "/flags"));
    std::optional<std::uint32_t> flags = parse_interface_flags(text);
    if (!flags) return CodedError::code("catalog_interface_unavailable");
    if ((*flags & interface_up) == 0 || (*flags & interface_multicast) == 0)
        return CodedError::code("catalog_interface_unavailable");
    return {};
}

}  // namespace mivak
