// Non-blocking advisory locks on open files.
#pragma once

#include "error.hpp"

namespace mivak {

enum class LockMode { Exclusive, Shared };

// flock with LOCK_NB: true when taken, false when another open file holds a conflicting lock; any
// other failure (EINTR included) is returned.
Result<bool> try_lock_file(int fd, LockMode mode);

}  // namespace mivak
