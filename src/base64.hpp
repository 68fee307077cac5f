// Base64 with the standard alphabet ("+", "/") and "=" padding.
#pragma once

#include <string>
#include <string_view>

namespace mivak {

// Empty when libnettle cannot be loaded (nettle_library.hpp).
std::string base64_encode(std::string_view bytes);

}  // namespace mivak
