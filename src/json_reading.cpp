/*
 * Builds the uniformly worded type-mismatch messages of the strict record readers, returned as
 * coded errors whose code text is the message.
 */
#include "json_reading.hpp"

#include <nlohmann/json.hpp>

namespace mivak {

CodedError json_reading_failure(std::string message) { return CodedError::owned_code(std::move(message)); }

std::string json_value_kind(const Json& value) {
    // Strings are quoted through dump, with invalid UTF-8 replaced so the message stays printable;
    // "ab" becomes string "ab".
    if (value.is_string()) return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (value.is_boolean()) return "boolean `" + value.dump() + "`";
    if (value.is_number_float()) return "floating point `" + value.dump() + "`";
    // Checked after floats, so the remaining numbers, signed or unsigned, are reported as
    // integers.
    if (value.is_number()) return "integer `" + value.dump() + "`";
    if (value.is_null()) return "null";
    if (value.is_array()) return "sequence";
    return "map";
}

CodedError json_invalid_type(const Json& value, std::string_view expected) {
    return json_reading_failure("invalid type: " + json_value_kind(value) + ", expected " + std::string(expected));
}

Result<std::string> read_json_text(const Json& value) {
    if (!value.is_string()) return json_invalid_type(value, "a string");
    return value.get<std::string>();
}

}  // namespace mivak
