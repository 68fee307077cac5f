// The document a failed catalogue subcommand prints when its standard output carries no MCP.
#pragma once

#include "error.hpp"
#include "json_types.hpp"

namespace mivak {

// {"state": "error", "error": the code, "next_action": rerun after an interruption, else
// correct what the code names}.
Json catalog_error_document(const CodedError& error);

}  // namespace mivak
