/*
 * Fills a buffer from getrandom(2), calling again until every byte is written, since one call may
 * return fewer bytes than asked.
 */
#include "random_bytes.hpp"

#include <sys/random.h>

#include <cerrno>

namespace mivak {

Status fill_random_bytes(void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    std::size_t filled = 0;
    while (filled < size) {
        ssize_t n = ::getrandom(bytes + filled, size - filled, 0);
        if (n < 0) {
            // A signal cut the call short; asking again loses nothing.
            if (errno == EINTR) continue;
            return CodedError::last_io();
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace mivak
