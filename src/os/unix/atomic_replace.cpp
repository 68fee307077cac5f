/*
 * Replaces a file's contents so that a crash leaves either the old or the new contents. The bytes
 * go into a freshly created temporary file, which is synced and renamed over the target, and then
 * the directory is synced so the rename is on disk too. write_all and sync_file retry after EINTR.
 * write_and_rename runs the steps in that order and stops at the first failure.
 * replace_file_atomically owns the descriptor and unlinks the temporary name when write_and_rename
 * fails.
 */
#include "os/unix/atomic_replace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "os/unix/unique_fd.hpp"

namespace mivak {

namespace {

// Writes every byte, again after EINTR and after a partial write; a write that takes
// nothing is a failure.
Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return CodedError::last_io();
        }
        // A write that accepts zero bytes would make this loop spin forever, so it is reported as
        // EIO instead.
        if (written == 0) return CodedError::io(EIO);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Status sync_file(int fd) {
    // fsync interrupted by a signal is simply repeated; any other errno ends with that error.
    while (::fsync(fd) != 0)
        if (errno != EINTR) return CodedError::last_io();
    return {};
}

Status sync_directory(const std::filesystem::path& directory) {
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return CodedError::last_io();
    return sync_file(fd.get());
}

Status write_and_rename(int fd, const std::filesystem::path& directory, const std::filesystem::path& temporary,
                        const std::filesystem::path& target, std::string_view bytes) {
    MIVAK_TRY_STATUS(write_all(fd, bytes));
    // The data is synced before the rename; otherwise a crash could leave the target name pointing
    // at contents that never reached the disk.
    MIVAK_TRY_STATUS(sync_file(fd));
    if (::rename(temporary.c_str(), target.c_str()) != 0) return CodedError::last_io();
    // The rename lives in the directory entry, which fsync on the file does not cover; syncing the
    // directory makes the switch itself durable.
    return sync_directory(directory);
}

}  // namespace

Status replace_file_atomically(const std::filesystem::path& directory, const std::filesystem::path& temporary,
                               const std::filesystem::path& target, std::string_view bytes) {
    // O_EXCL makes this fail with EEXIST when the temporary name already exists, and O_NOFOLLOW
    // refuses a symbolic link in its last component.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return CodedError::last_io();
    Status written = write_and_rename(fd.get(), directory, temporary, target, bytes);
    // The temporary name is unlinked on every failure after the file was created, so a failed
    // write or rename leaves no partial file behind.
    if (!written.ok()) ::unlink(temporary.c_str());
    return written;
}

}  // namespace mivak
