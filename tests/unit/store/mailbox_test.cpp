/*
 * Tests how open_mailbox finds, creates, checks and refuses mailbox files, and how connections
 * from open_connection are set up. It also tests how the global busy mode decides what a writer
 * does while another connection holds the write lock. The TempDirTest fixture gives each test a
 * fresh directory and db_path. raw_exec, raw_query and file_bytes inspect files outside the store
 * code, so a refused file can be shown to be byte-identical afterwards. WriteLockHolder keeps a
 * BEGIN IMMEDIATE transaction open on its own thread, and try_write attempts one insert against
 * it; each busy-mode test measures how long that insert waits and which code it returns.
 */
#include "store/mailbox.hpp"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "../os/os_test_support.hpp"
#include "store/schema.hpp"
#include "store_fixture.hpp"
#include "../os/forked_child.hpp"

namespace mivak {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class MailboxTest : public testing::TempDirTest {
protected:
    // Flattens the result to "ok" or the error code so each case compares in a single EXPECT_EQ.
    std::string open_error(const fs::path& path, bool create) {
        auto store = open_mailbox(path, create);
        return store.ok() ? "ok" : std::string(error_code(store.error()));
    }
};

// Keeps the permission, setuid, setgid and sticky bits; if stat fails, the zeroed struct gives 0.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

TEST_F(MailboxTest, MissingFileWithoutCreateIsNotFoundAndMakesNothing) {
    // With create off, a missing parent directory is reported and not made.
    EXPECT_EQ(open_error(dir() / "sub/mail.sqlite3", false), "database_not_found");
    EXPECT_FALSE(fs::exists(dir() / "sub"));
    std::ofstream(dir() / "plain") << "x";
    // A regular file in place of the parent directory gives the same code.
    EXPECT_EQ(open_error(dir() / "plain/mail.sqlite3", false), "database_not_found");
}

TEST_F(MailboxTest, CreateMakesPrivateDirectoryFileAndSchema) {
    // A fixed umask makes the mode of the intermediate directory predictable: 0777 & ~022 = 0755.
    mode_t old_mask = ::umask(022);
    auto store = open_mailbox(dir() / "a/b/mail.sqlite3", true);
    ::umask(old_mask);
    ASSERT_TRUE(store.ok()) << error_code(store.error());
    EXPECT_EQ(store->path, dir() / "a/b/mail.sqlite3");
    // Only the directory holding the file is made private; the file itself gets 0600.
    EXPECT_EQ(mode_of(dir() / "a/b"), 0700u);
    EXPECT_EQ(mode_of(dir() / "a"), 0755u);
    EXPECT_EQ(mode_of(store->path), 0600u);
    EXPECT_EQ(raw_query(store->path, "PRAGMA user_version"), "3");
    EXPECT_EQ(raw_query(store->path, "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name IN "
                                     "('peers','messages','waits','retired_peers')"),
              "4");
    // A second open finds version 3 and changes nothing.
    std::string before = file_bytes(store->path);
    // The existing comment above covers this second open.
    EXPECT_EQ(open_error(store->path, false), "ok");
    EXPECT_EQ(file_bytes(store->path), before);
}

TEST_F(MailboxTest, ResolvesTheGivenPath) {
    fs::create_directory(dir() / "real");
    fs::create_directory_symlink(dir() / "real", dir() / "link");
    auto store = open_mailbox(dir() / "link/./x/../mail.sqlite3", true);
    ASSERT_TRUE(store.ok());
    // The stored path has the symlink and the dot segments resolved.
    EXPECT_EQ(store->path, dir() / "real/mail.sqlite3");
}

TEST_F(MailboxTest, EmptyFileGetsTheSchemaWithoutCreate) {
    // A zero-length file is treated as new and gets the version 3 schema even with create off.
    std::ofstream(db_path()).close();
    ASSERT_EQ(open_error(db_path(), false), "ok");
    EXPECT_EQ(raw_query(db_path(), "PRAGMA user_version"), "3");
}

TEST_F(MailboxTest, BadFilesGetTheirCodesAndStayUnchanged) {
    struct Case { const char* setup; const char* code; };
    // Versions 4 and -1 are out of range, while version 0 with a table present counts as an
    // unversioned file.
    const Case cases[] = {
        {"PRAGMA user_version=4", "unsupported_database_version"},
        {"PRAGMA user_version=-1", "unsupported_database_version"},
        {"CREATE TABLE other(x)", "unsupported_unversioned_database"},
    };
    for (const auto& c : cases) {
        // Each case starts from a new file so the setups don't accumulate.
        fs::remove(db_path());
        raw_exec(db_path(), c.setup);
        std::string before = file_bytes(db_path());
        EXPECT_EQ(open_error(db_path(), false), c.code) << c.setup;
        EXPECT_EQ(file_bytes(db_path()), before) << c.setup;
    }
}

TEST_F(MailboxTest, VersionThreeWithoutItsTablesIsInvalid) {
    open_new_mailbox();
    // A version 3 file that lacks one table, or one column of messages, is refused rather than
    // repaired.
    raw_exec(db_path(), "DROP TABLE retired_peers");
    EXPECT_EQ(open_error(db_path(), false), "invalid_database_schema");
    fs::remove(db_path());
    open_new_mailbox();
    raw_exec(db_path(), "ALTER TABLE messages DROP COLUMN wait_returned_at");
    EXPECT_EQ(open_error(db_path(), false), "invalid_database_schema");
}

TEST_F(MailboxTest, JunkDirectoryAndUnreadableFile) {
    // 4096 bytes of filler, which is not a database header.
    std::ofstream(db_path()) << std::string(4096, 'j');
    EXPECT_EQ(open_error(db_path(), false), "database_corrupt");
    fs::create_directory(dir() / "dir.sqlite3");
    EXPECT_EQ(open_error(dir() / "dir.sqlite3", false), "database_unavailable");
    fs::path locked = dir() / "locked.sqlite3";
    ASSERT_TRUE(open_mailbox(locked, true).ok());
    fs::permissions(locked, fs::perms::none);
    // File permissions don't stop root, so this direct check only works for other users.
    if (::geteuid() != 0) {
        EXPECT_EQ(open_error(locked, false), "database_unavailable");
        return;
    }
    // Root reads any file: the owner of the unreadable file tries it in a child of its own.
    for (const fs::path& owned : {dir(), locked})
        ASSERT_EQ(::chown(owned.c_str(), test::unprivileged_id, test::unprivileged_id), 0);
    EXPECT_EQ(test::as_unprivileged_user([&] { return open_error(locked, false); }), "database_unavailable");
}

TEST_F(MailboxTest, ConnectionsHaveForeignKeysOn) {
    Store store = open_new_mailbox();
    auto connection = open_connection(store);
    ASSERT_TRUE(connection.ok());
    auto on = query_bool(*connection, "PRAGMA foreign_keys", {});
    ASSERT_TRUE(on.ok());
    EXPECT_TRUE(*on);
    // No peer named ghost exists, so with foreign keys on the insert is refused, and that failure
    // is reported as database_unavailable.
    auto inserted = execute_statement(*connection, "INSERT INTO retired_peers VALUES ('ghost', 1.0)");
    ASSERT_FALSE(inserted.ok());
    EXPECT_EQ(error_code(inserted.error()), "database_unavailable");
    // execute_statement is expected to refuse a statement that yields a row.
    auto rows = execute_statement(*connection, "SELECT 1");
    EXPECT_FALSE(rows.ok());
}

// Holds the mailbox's write lock on another thread from its construction until `release`.
class WriteLockHolder {
public:
    // The thread gets its own copy of the store; the constructor returns only after the thread has
    // either begun the transaction or failed.
    explicit WriteLockHolder(const Store& store)
        : thread_([this, store] {
              auto connection = open_connection(store);
              // BEGIN IMMEDIATE takes the write lock at once instead of at the first write.
              bool began = connection.ok() && execute_statement(*connection, "BEGIN IMMEDIATE").ok();
              {
                  std::lock_guard<std::mutex> lock(mutex_);
                  state_ = began ? State::locked : State::failed;
              }
              changed_.notify_all();
              // Waits for release; the predicate also covers a release that came before this wait
              // began.
              std::unique_lock<std::mutex> lock(mutex_);
              changed_.wait(lock, [this] { return state_ == State::released; });
              // Rolling back ends the transaction and frees the lock; nothing was written.
              if (began) (void)execute_statement(*connection, "ROLLBACK");
          }) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return state_ != State::starting; });
        // A failure is recorded but the object stays usable, so the destructor can still unblock
        // and join the thread.
        if (state_ == State::failed) ADD_FAILURE() << "the write lock could not be taken";
    }
    // Releasing first is required, because otherwise join would wait on a thread that is blocked
    // until release.
    ~WriteLockHolder() {
        release();
        thread_.join();
    }

    // Calling it again only sets the same state and notifies again.
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = State::released;
        }
        changed_.notify_all();
    }

private:
    enum class State { starting, locked, failed, released };
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::starting;
    // Declared last, so the mutex, the condition variable and the state are built before the
    // thread starts using them.
    std::thread thread_;
};

// Any error, whether from opening or from the insert, is returned to the caller.
Result<std::int64_t> try_write(const Store& store) {
    MIVAK_TRY(SqliteConnection connection, open_connection(store));
    // Inserting peer 'p' needs the write lock that WriteLockHolder holds.
    return execute_statement(connection, "INSERT INTO peers (name, harness, delivery) VALUES ('p', 'x', 'pull')");
}

TEST_F(MailboxTest, BusyModesGovernWaitingOnALockedDatabase) {
    Store store = open_new_mailbox();
    WriteLockHolder holder(store);

    set_busy_mode(BusyMode::fail_fast);
    auto start = Clock::now();
    auto fast = try_write(store);
    ASSERT_FALSE(fast.ok());
    EXPECT_EQ(error_code(fast.error()), "database_unavailable");
    // fail_fast must give up within a second instead of waiting for the lock.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));

    // A patient writer waits for the lock, then writes.
    set_busy_mode(BusyMode::patient);
    // The holder's release is handed to test::OnceWaiting, and the patient write is expected to
    // succeed.
    test::OnceWaiting release([&] { holder.release(); });
    EXPECT_TRUE(try_write(store).ok());
}

TEST_F(MailboxTest, InterruptibleWaitEndsSoonAfterTheFlag) {
    Store store = open_new_mailbox();
    WriteLockHolder holder(store);
    set_busy_mode(BusyMode::interruptible);
    // Set by the interrupter, so the delay is measured from the flag and not from the start of the
    // write.
    Clock::time_point flagged;
    std::optional<test::OnceWaiting> interrupter(std::in_place, [&] {
        flagged = Clock::now();
        interrupt_flag().store(true);
    });
    auto result = try_write(store);
    auto returned = Clock::now();
    // flagged is read only after the interrupter has been destroyed.
    interrupter.reset();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(error_code(result.error()), "database_unavailable");
    // The refused write must return within 800 milliseconds of the flag being set.
    EXPECT_LT(returned - flagged, std::chrono::milliseconds(800));
}

TEST_F(MailboxTest, PatienceEndsAfterFiveSeconds) {
    // The lock is held until the writer has given up, however slow the machine is.
    Store store = open_new_mailbox();
    WriteLockHolder holder(store);
    auto start = Clock::now();
    auto result = try_write(store);
    auto waited = Clock::now() - start;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(error_code(result.error()), "database_unavailable");
    // At least five seconds of waiting; 30 seconds is a wide upper bound for slow machines.
    EXPECT_GE(waited, std::chrono::milliseconds(5000));
    EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST_F(MailboxTest, CreatePrivateDirAllKeepsExistingModesAndRefusesFiles) {
    fs::create_directory(dir() / "open");
    fs::permissions(dir() / "open", fs::perms::all);
    // An existing directory is accepted as it is, and its 0777 mode is not tightened.
    EXPECT_TRUE(create_private_dir_all(dir() / "open", true).ok());
    EXPECT_EQ(mode_of(dir() / "open"), 0777u);
    std::ofstream(dir() / "file") << "x";
    auto file = create_private_dir_all(dir() / "file", true);
    ASSERT_FALSE(file.ok());
    // A regular file at the path is reported as os_error.
    EXPECT_EQ(error_code(file.error()), "os_error");
}

}  // namespace
}  // namespace mivak
