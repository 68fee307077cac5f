// Pieces shared by the local and the remote tool call: error texts of child processes.
#pragma once

#include <string>

#include "error.hpp"

namespace mivak::mcp {

// The text of an error placed into a failure text: the system's message for an
// operating-system error, the error's own message for an I/O error raised with one, the
// code otherwise.
std::string error_text(const CodedError& error);

}  // namespace mivak::mcp
