/*
 * Checks the receiver's directories and lock files by their own status, without following a
 * symbolic link. Each must belong to the real user ID and grant nothing to group or others. Lock
 * files must also be regular files with a single link. open_state_lock checks the state directory
 * before it opens or creates "lock" inside it. state_dir_has_state then tells an empty state
 * directory from one already in use.
 */
#include "adapters/codex/receive/private_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

namespace mivak {

namespace {

// Deleter for unique_ptr, so the directory listing is closed on every return path.
struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

bool owned_without_group_or_other_bits(const struct stat& status) {
    // 077 covers every group and other permission bit. The owner is compared with the real user
    // ID, not the effective one.
    return status.st_uid == ::getuid() && (status.st_mode & 077) == 0;
}

}  // namespace

Result<bool> is_private_directory(const std::filesystem::path& path) {
    struct stat status {};
    // lstat reports a link itself, so a link to a private directory still yields false.
    if (::lstat(path.c_str(), &status) != 0) return CodedError::last_io();
    return S_ISDIR(status.st_mode) && owned_without_group_or_other_bits(status);
}

Result<UniqueFd> open_private_lock_file(const std::filesystem::path& path, bool create, const char* not_private) {
    // O_NOFOLLOW fails on a link at the last component. O_NONBLOCK keeps the open from waiting on
    // a FIFO. Without O_TRUNC, an existing file's contents are kept.
    int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
    UniqueFd fd(::open(path.c_str(), flags, 0600));
    if (!fd) return CodedError::last_io();
    struct stat status {};
    // fstat on the descriptor checks the very file that was opened, whatever the name refers to
    // later.
    if (::fstat(fd.get(), &status) != 0) return CodedError::last_io();
    // A second hard link would make the file reachable under another name, so a link count other
    // than 1 is refused.
    if (!S_ISREG(status.st_mode) || !owned_without_group_or_other_bits(status) || status.st_nlink != 1)
        return CodedError::code(not_private);
    return fd;
}

Result<UniqueFd> open_state_lock(const std::filesystem::path& directory, bool create) {
    MIVAK_TRY(bool private_directory, is_private_directory(directory));
    if (!private_directory) return CodedError::code("Receiver state needs a private directory owned by this account");
    return open_private_lock_file(directory / "lock", create, "Receiver state lock must be a private owned regular file");
}

Result<bool> state_dir_has_state(const std::filesystem::path& directory) {
    std::unique_ptr<DIR, DirectoryCloser> listing(::opendir(directory.c_str()));
    if (!listing) return CodedError::last_io();
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno, reset here, tells
        // them apart.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) return errno != 0;  // an entry that cannot be read counts as state
        std::string_view name = entry->d_name;
        // "lock" is created before this check runs, so a directory holding only the lock counts as
        // empty.
        if (name != "." && name != ".." && name != "lock") return true;
    }
}

}  // namespace mivak
