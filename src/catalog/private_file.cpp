/*
 * Opens and reads the catalogue's private input files. open_private_file does every check on the
 * descriptor it opened, so the checks and the later read apply to the same file. read_private_file
 * then reads that descriptor through a buffer one byte larger than the limit.
 */
#include "catalog/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mivak {

Result<UniqueFd> open_private_file(const std::string& path) {
    // O_NONBLOCK: opening a FIFO or a device must not wait; such a file is refused below.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) return CodedError::last_io();
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return CodedError::last_io();
    // These checks use fstat on the open descriptor, so renaming another file into place after the
    // open cannot change what was checked.
    bool is_private = S_ISREG(status.st_mode) && (status.st_mode & 077) == 0 && status.st_uid == ::getuid() &&
                      static_cast<std::size_t>(status.st_size) <= private_file_limit;
    if (!is_private) return CodedError::code("catalog_config_must_be_private_owned_file");
    int flags = ::fcntl(file.get(), F_GETFL);
    // Blocking mode is restored here, so the reads in read_private_file wait normally instead of
    // returning EAGAIN.
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return CodedError::last_io();
    return file;
}

Result<std::string> read_private_file(UniqueFd file) {
    // The extra byte detects growth. A file of 262144 bytes stops at end of file with filled equal
    // to the limit. A file that grew to 262145 bytes fills the whole buffer and is refused.
    std::string bytes(private_file_limit + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return CodedError::last_io();
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // The descriptor is closed here before the size check, so the too-large result does not hold
    // it open either.
    file.reset();
    if (filled > private_file_limit) return CodedError::code("catalog_config_too_large");
    bytes.resize(filled);
    return bytes;
}

}  // namespace mivak
