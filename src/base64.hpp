// Base64 with the standard alphabet ("+", "/") and "=" padding.
#pragma once

#include <string>
#include <string_view>

namespace mivak {

std::string base64_encode(std::string_view bytes);

}  // namespace mivak
