// The body of a request to an OpenCode server, as the transport reads it.
#pragma once

#include <cstddef>
#include <string>

#include "error.hpp"

namespace mivak {

// The remaining bytes of a request body (empty for a GET) and the request's `started` mark.
// While the mark is false, a read fails with "interrupted" once interrupt_flag is set;
// otherwise a read marks the body started and copies bytes out (0 at the end). Once started,
// an interrupt no longer stops the body.
class InterruptibleBody {
public:
    InterruptibleBody(std::string bytes, bool& started) : bytes_(std::move(bytes)), started_(started) {}

    Result<std::size_t> read(char* buffer, std::size_t size);
    std::size_t size() const { return bytes_.size(); }

private:
    std::string bytes_;
    std::size_t offset_ = 0;
    bool& started_;
};

// Reads the body to its end.
Result<std::string> interruptible_read_to_end(InterruptibleBody& body);

}  // namespace mivak
