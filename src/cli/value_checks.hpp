// The value forms the grammar checks: UTF-8 words, integer text, floating-point
// seconds, bounded unsigned integers and the negative-number rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/matches.hpp"

namespace mivak::cli {

bool is_valid_utf8(std::string_view word);

// The integer-text check of --limit, --after-seq and --before-seq: white space trimmed,
// an optional sign, then one or more ASCII digits. Gives the trimmed text, or an
// invalid-value error "invalid integer value: " with the value quoted as received.
Parsed<std::string> parse_integer_text(std::string_view value);

// A whole decimal floating-point number (sign, digits, fraction, exponent), or inf,
// infinity or nan in any letter case; no white space.
std::optional<double> parse_float_text(std::string_view value);

// A decimal unsigned integer with an optional "+", within [min, max].
// Gives the number, or an invalid-value error with the detail.
Parsed<std::uint64_t> parse_unsigned_text(std::string_view value, std::uint64_t min, std::uint64_t max);

// "-", a digit, then digits with at most one "." and at most one unsigned exponent.
bool is_negative_number(std::string_view word);

// The word as a double-quoted string with quotes, backslashes, control and other
// non-printable characters written as backslash escapes.
std::string debug_quoted(std::string_view value);

}  // namespace mivak::cli
