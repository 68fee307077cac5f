// Parsing JSON text that must not repeat a key inside any object.
#pragma once

#include <string_view>

#include "error.hpp"
#include "json_types.hpp"

namespace mivak {

// Arrays and objects may nest this many levels deep, the outermost counting as the first.
inline constexpr int json_depth_limit = 127;

// The parsed value; fails with the reader's message (as the error's code text) on a syntax
// error, on a key that occurs twice in one object, or on nesting deeper than json_depth_limit.
Result<Json> parse_json_without_duplicates(std::string_view text);

}  // namespace mivak
