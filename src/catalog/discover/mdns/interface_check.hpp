// The checks an interface passes before the mDNS daemon may use it: a plain name, an existing
// interface, and flags that show it up and multicast-capable.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error.hpp"

namespace mivak {

// 1 to 32 bytes, each an ASCII letter, a digit, ".", "_", ":" or "-".
bool is_mdns_interface_name(std::string_view name);

// The text of an interface's "flags" file as a number: white space trimmed, any number of
// leading "0x" removed, then unsigned 32-bit hexadecimal with an optional "+". Nothing when the
// rest is empty, holds another character or does not fit.
std::optional<std::uint32_t> parse_interface_flags(std::string_view text);

// The name, then /sys/class/net/NAME and its flags (IFF_UP and IFF_MULTICAST):
// "catalog_interface_not_found", the operating-system error of reading the flags, or
// "catalog_interface_unavailable".
Status check_mdns_interface(std::string_view name);

}  // namespace mivak
