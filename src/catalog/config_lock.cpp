/*
 * Finds the catalogue configuration's directory and its lock file, and takes the writer lock
 * without waiting. Both path helpers first strip trailing slashes, so "a/b/" and "a/b" give the
 * same directory and lock. lock_catalog_config creates the missing directories and checks who owns
 * the directory and its mode. It then opens the lock file and checks it, and tries an exclusive
 * lock. The returned descriptor holds the lock for as long as it stays open.
 */
#include "catalog/config_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/unix/file_lock.hpp"

namespace mivak {

namespace {

namespace fs = std::filesystem;

// The path without trailing slashes ("a/b/" names the same entry as "a/b").
fs::path without_trailing_slashes(const fs::path& path) {
    // The loop stops at one character, so "///" becomes "/" and not the empty path.
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Creates the directory and its missing ancestors, each with mode 0700.
Status make_missing_directories(const fs::path& directory) {
    // For "a/b/c" where only "a" exists: making c fails with ENOENT, then b fails with ENOENT, a
    // gives EEXIST, b is made, and c is made on the retry.
    if (::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) return {};
    if (errno != ENOENT) return CodedError::last_io();
    fs::path parent = without_trailing_slashes(directory).parent_path();
    // The recursion ends at a bare relative name, whose parent is empty, or at the root, which is
    // its own parent.
    if (parent.empty() || parent == directory) return CodedError::io(ENOENT);
    MIVAK_TRY_STATUS(make_missing_directories(parent));
    // This retry accepts EEXIST because another process may have made the directory in the
    // meantime.
    if (::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) return {};
    return CodedError::last_io();
}

bool is_private_regular_file(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & 077) == 0;
}

}  // namespace

Result<fs::path> catalog_config_directory(const fs::path& config) {
    fs::path path = without_trailing_slashes(config);
    // For "/" the root path equals the path, so the root alone has no parent to hold the file.
    if (path.empty() || path == path.root_path()) return CodedError::code("catalog_config_requires_directory");
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

fs::path catalog_lock_path(const fs::path& config) {
    fs::path lock = without_trailing_slashes(config);
    lock.replace_extension("lock");
    // For "x.lock" the replacement changes nothing, so ".lock" is appended and gives
    // "x.lock.lock".
    if (lock == without_trailing_slashes(config)) lock += ".lock";
    return lock;
}

Result<UniqueFd> lock_catalog_config(const fs::path& config) {
    MIVAK_TRY(fs::path directory, catalog_config_directory(config));
    MIVAK_TRY_STATUS(make_missing_directories(directory));
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0) return CodedError::last_io();
    if (status.st_uid != ::getuid() || (status.st_mode & 022) != 0) return CodedError::code("catalog_directory_not_owned");

    fs::path lock_path = catalog_lock_path(config);
    // The mode 0600 applies only when the file is created. A file that already exists keeps its
    // own mode and is judged by the fstat below.
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return CodedError::last_io();
    if (::fstat(lock.get(), &status) != 0) return CodedError::last_io();
    if (!is_private_regular_file(status)) return CodedError::code("catalog_invalid_lock");
    auto locked = try_lock_file(lock.get(), LockMode::Exclusive);
    // An error while locking and a lock held by another process both give the same code.
    if (!locked.ok() || !*locked) return CodedError::code("catalog_writer_active");
    return lock;
}

}  // namespace mivak
