// Printing JSON documents and comparing paths that other programs report.
#pragma once

#include <filesystem>

#include "error.hpp"
#include "json_types.hpp"

namespace mivak {

// True only for a non-empty string that starts with "/" and whose resolve_path equals `path`.
// A null pointer stands for a missing value.
bool json_path_equals(const Json* value, const std::filesystem::path& path);

// Writes the value compactly and a newline to standard output and flushes, under the
// standard-output lock; fails with "invalid_json" when the value cannot be written, or with the
// operating-system error of the newline or the flush.
Status print_json_line(const Json& value);

}  // namespace mivak
