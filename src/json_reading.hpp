// The messages of the program's strict JSON record readers, in one wording for every record.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "json_types.hpp"

namespace mivak {

// A reader's failure: the message held as the error's code text.
CodedError json_reading_failure(std::string message);

// How a message names a value: "string \"x\"", "integer `1`", "floating point `1.5`",
// "boolean `true`", "null", "sequence" or "map".
std::string json_value_kind(const Json& value);

// "invalid type: KIND, expected EXPECTED".
CodedError json_invalid_type(const Json& value, std::string_view expected);

// The text of a string value, else the invalid-type failure.
Result<std::string> read_json_text(const Json& value);

}  // namespace mivak
