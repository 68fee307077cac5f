/*
 * Hands out a request body in chunks and gathers a whole body by reading until a zero count. Only
 * the first read checks for an interrupt.
 */
#include "adapters/opencode/interruptible_body.hpp"

#include <algorithm>
#include <cstring>

#include "interrupt_flag.hpp"

namespace mivak {

Result<std::size_t> InterruptibleBody::read(char* buffer, std::size_t size) {
    // Only the first read can fail. After it, even a zero-byte GET body counts as started.
    if (!started_ && interrupted_now()) return CodedError::interrupted();
    started_ = true;
    std::size_t count = std::min(size, bytes_.size() - offset_);
    std::memcpy(buffer, bytes_.data() + offset_, count);
    offset_ += count;
    return count;
}

Result<std::string> interruptible_read_to_end(InterruptibleBody& body) {
    std::string out;
    char chunk[8192];
    while (true) {
        MIVAK_TRY(std::size_t count, body.read(chunk, sizeof chunk));
        if (count == 0) return out;
        out.append(chunk, count);
    }
}

}  // namespace mivak
