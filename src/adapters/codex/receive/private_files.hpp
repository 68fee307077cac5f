// The receiver's private directories and lock files, checked on their own status, and its
// state directory.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.hpp"
#include "os/unix/unique_fd.hpp"

namespace mivak {

// Reads the entry itself (a symbolic link is not followed): true when it is a directory owned
// by the real user ID with none of the permission bits 077. A failed status read is returned.
Result<bool> is_private_directory(const std::filesystem::path& path);

// Opens a lock file for reading and writing without following a symbolic link, creating it
// with mode 0600 when `create` is set (never truncating). Unless it is a regular file of the
// real user ID with none of the bits 077 and exactly one link, it is closed and the error is
// `not_private` (a fixed text).
Result<UniqueFd> open_private_lock_file(const std::filesystem::path& path, bool create, const char* not_private);

// The open "lock" file of a receiver's state directory, which must be private; "lock" is
// created with mode 0600 when `create` is set. No lock is taken.
Result<UniqueFd> open_state_lock(const std::filesystem::path& directory, bool create);

// True when the directory holds any entry besides "lock" (or an entry that cannot be read).
Result<bool> state_dir_has_state(const std::filesystem::path& directory);

}  // namespace mivak
