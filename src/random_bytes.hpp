// Bytes from the kernel's random source, the one cryptographic libraries seed themselves from.
#pragma once

#include <cstddef>

#include "error.hpp"

namespace mivak {

// Fills `size` bytes at `out` (getrandom(2)); the kernel's error when it has no random source.
Status fill_random_bytes(void* out, std::size_t size);

}  // namespace mivak
