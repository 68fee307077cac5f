// Parsing JSON text that must not repeat a key inside any object.
#pragma once

#include <string_view>

#include "error.hpp"
#include "json_types.hpp"

namespace mivak {

// The parsed value; fails with the reader's message (as the error's code text) on a syntax
// error or on a key that occurs twice in one object.
Result<Json> parse_json_without_duplicates(std::string_view text);

}  // namespace mivak
