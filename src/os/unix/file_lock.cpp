/*
 * Takes a flock lock without waiting, and tells a conflicting lock (false) apart from real errors
 * (returned).
 */
#include "os/unix/file_lock.hpp"

#include <sys/file.h>

#include <cerrno>

namespace mivak {

Result<bool> try_lock_file(int fd, LockMode mode) {
    int operation = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    if (::flock(fd, operation) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return CodedError::last_io();
}

}  // namespace mivak
