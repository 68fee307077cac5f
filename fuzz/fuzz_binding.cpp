// The catalogue binding as the expected-binding file and `_catalog_binding` carry it: refused
// or read, never a crash; a valid binding written again reads back the same and matches
// itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/binding/binding.hpp"
#include "json_strict.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = mivak::parse_json_without_duplicates(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value.ok()) return 0;
    auto binding = mivak::binding_from_value(*value);
    if (!binding.ok() || !mivak::validate_binding(*binding).ok()) return 0;
    nlohmann::ordered_json written = mivak::catalog_endpoint_json(*binding);
    auto again = mivak::binding_from_value(written);
    if (!again.ok() || !(*again == *binding)) std::abort();
    if (!mivak::binding_matches(*binding, &written)) std::abort();
    return 0;
}
