/*
 * Turns a coded error into failure text: I/O errors through io_error_text, all others through
 * display.
 */
#include "mcp/child_call.hpp"

namespace mivak::mcp {

std::string error_text(const CodedError& error) {
    if (error.kind() == CodedError::Kind::Io) return io_error_text(error);
    return display(error);
}

}  // namespace mivak::mcp
