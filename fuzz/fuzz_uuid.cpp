// parse_uuid: what it accepts comes back canonical, and the canonical form reads as itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "uuid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = mivak::parse_uuid(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed.ok()) return 0;
    const std::string& id = *parsed;
    if (id.size() != 36) std::abort();
    for (std::size_t i = 0; i < id.size(); ++i) {
        // Hyphens sit at 8, 13, 18 and 23 (groups of 8-4-4-4-12); every other character must be
        // lowercase hex, so an uppercase result aborts.
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        char c = id[i];
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
    }
    // Parsing the canonical text again must return it unchanged.
    auto again = mivak::parse_uuid(id);
    if (!again.ok() || *again != id) std::abort();
    return 0;
}
