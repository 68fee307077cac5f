// The line writer that every mailbox document and every watch event goes through.
#pragma once

#include "json_types.hpp"

#include "error.hpp"

namespace mivak {

// Writes the value as one compact JSON line on standard output and flushes it,
// holding the standard-output lock for the whole line. A value that cannot be
// encoded writes nothing and fails with an I/O error of kind "invalid data".
Status write_output_line(const Json& value);

}  // namespace mivak
