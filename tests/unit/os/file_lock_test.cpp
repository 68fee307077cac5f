/*
 * Tests try_lock_file, a non-blocking file lock that gives true when the lock is taken and false
 * when another open file holds a conflicting one.
 */
#include "os/unix/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "os/unix/unique_fd.hpp"
#include "temp_dir.hpp"

namespace mivak {
namespace {

TEST(FileLockTest, LocksConflictAcrossOpenFilesOnly) {
    test::TempDir dir;
    std::string path = dir.file("lock");
    auto open_lock = [&] { return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)); };
    // Two separate open() calls give two open files for one path, so they conflict even within one
    // process.
    UniqueFd first = open_lock(), second = open_lock();

    EXPECT_EQ(*try_lock_file(first.get(), LockMode::Exclusive), true);
    EXPECT_EQ(*try_lock_file(first.get(), LockMode::Exclusive), true);  // same open file: no conflict
    EXPECT_EQ(*try_lock_file(second.get(), LockMode::Exclusive), false);
    EXPECT_EQ(*try_lock_file(second.get(), LockMode::Shared), false);

    // Closing `first` releases its lock. Shared locks on separate open files then coexist, but an
    // exclusive lock still fails while one is held. A descriptor of -1 gives an error carrying
    // EBADF.
    first.reset();
    EXPECT_EQ(*try_lock_file(second.get(), LockMode::Shared), true);
    UniqueFd third = open_lock();
    EXPECT_EQ(*try_lock_file(third.get(), LockMode::Shared), true);
    EXPECT_EQ(*try_lock_file(third.get(), LockMode::Exclusive), false);

    auto bad = try_lock_file(-1, LockMode::Exclusive);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().errno_value(), EBADF);
}

}  // namespace
}  // namespace mivak
