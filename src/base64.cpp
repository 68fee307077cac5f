/*
 * Encodes bytes as base64 through libnettle's raw encoder, looked up once and kept in a static.
 * The output is sized by BASE64_ENCODE_RAW_LENGTH.
 */
#include "base64.hpp"

#include <nettle/base64.h>

#include <cstdint>

#include "nettle_library.hpp"

namespace mivak {

std::string base64_encode(std::string_view bytes) {
    static auto* const encode = lazy_function<decltype(nettle_base64_encode_raw)>(nettle_library(),
                                                                                 "nettle_base64_encode_raw");
    if (encode == nullptr) return {};
    std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
    encode(out.data(), bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    return out;
}

}  // namespace mivak
