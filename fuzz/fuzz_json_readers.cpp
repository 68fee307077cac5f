// The strict JSON readers: duplicate-free parsing, binding values and stored records read
// any text without crashing, and a value that reads as a binding writes back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/binding/binding.hpp"
#include "json_strict.hpp"
#include "store/record_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)mivak::read_peer_json(text);
    auto value = mivak::parse_json_without_duplicates(text);
    if (!value.ok()) return 0;
    (void)mivak::message_from_json(*value);
    auto binding = mivak::binding_from_value(*value);
    if (binding.ok()) {
        (void)mivak::validate_binding(*binding);
        auto again = mivak::binding_from_value(mivak::catalog_endpoint_json(*binding));
        if (!again.ok() || !(*again == *binding)) std::abort();
    }
    return 0;
}
