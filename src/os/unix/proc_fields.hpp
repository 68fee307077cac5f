// Reading the text of /proc files: whole-file reads, field splitting and strict decimal parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"

namespace mivak {

// The whole contents of a file, or the Io error of opening or reading it.
Result<std::string> read_whole_file(const std::string& path);

// The whole text of a file that the kernel generates anew for each read call and hands out in
// one piece, such as /proc/PID/stat: a read that returns less than it asked for ends the text,
// which spares the extra read (and the kernel's work for it) that finds the end of the file.
// Scanning every process of the machine reads one of these per process.
Result<std::string> read_generated_file(const std::string& path);

// The pieces of `text` between runs of ASCII white space (space, tab, LF, FF, CR); never empty pieces.
std::vector<std::string_view> split_ascii_whitespace(std::string_view text);

// A decimal integer with an optional leading sign ("+" only for unsigned types), or the reason it
// is not one ("invalid digit found in string", "number too large to fit in target type", ...).
template <typename Int>
std::variant<Int, std::string> parse_decimal(std::string_view text);

extern template std::variant<std::int32_t, std::string> parse_decimal<std::int32_t>(std::string_view);
extern template std::variant<std::int64_t, std::string> parse_decimal<std::int64_t>(std::string_view);
extern template std::variant<std::uint64_t, std::string> parse_decimal<std::uint64_t>(std::string_view);

// The parsed value, or nothing when `text` is not such an integer.
template <typename Int>
std::optional<Int> decimal_value(std::string_view text) {
    auto parsed = parse_decimal<Int>(text);
    if (auto* value = std::get_if<Int>(&parsed)) return *value;
    return std::nullopt;
}

}  // namespace mivak
