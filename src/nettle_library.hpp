// libnettle, the program's source of SHA-1 and Base64 encoding, loaded on first use
// (os/unix/lazy_library.hpp). It is a small library: loading it costs a tenth of a millisecond,
// where loading and initialising libcrypto costs more than a whole `send`.
#pragma once

#include "os/unix/lazy_library.hpp"

namespace mivak {

LazyLibrary& nettle_library();

}  // namespace mivak
