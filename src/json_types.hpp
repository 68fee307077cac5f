// The JSON value type of the whole program, declared without the full library header.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace mivak {

// Objects keep their keys in insertion order.
using Json = nlohmann::ordered_json;

}  // namespace mivak
