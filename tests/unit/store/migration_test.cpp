#include "store/migration.hpp"

#include <sys/stat.h>

#include <thread>

#include "store/mailbox.hpp"
#include "store/schema.hpp"
#include "store_fixture.hpp"

namespace mivak {
namespace {

namespace fs = std::filesystem;

// The tables of an old mailbox; version 1 and 2 files differ only in what is already there.
const char* kOldPeers =
    "CREATE TABLE peers (name TEXT PRIMARY KEY, harness TEXT NOT NULL, session_id TEXT, workspace TEXT, "
    "socket TEXT, UNIQUE(harness, session_id));";
const char* kOldMessages =
    "CREATE TABLE messages (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE NOT NULL, "
    "sender TEXT NOT NULL REFERENCES peers(name), recipient TEXT NOT NULL REFERENCES peers(name), "
    "in_reply_to TEXT UNIQUE REFERENCES messages(id), body TEXT NOT NULL, created_at REAL NOT NULL, ack_at REAL, "
    "submission TEXT NOT NULL, notification_started_at REAL, notification_finished_at REAL, "
    "notification_detail TEXT);";
// Both peers have a harness and a session id; the one message is unanswered and unacknowledged.
const char* kOldRows =
    "INSERT INTO peers VALUES ('alice', 'codex', 's-1', '/w', NULL), ('bob', 'claude', 's-2', '/w', NULL);"
    "INSERT INTO messages (id, sender, recipient, body, created_at, submission) "
    "VALUES ('m-1', 'alice', 'bob', 'hi', 1.5, 'not_submitted');";

class MigrationTest : public testing::TempDirTest {
protected:
    // Extra SQL runs after the rows, so it may add rows that refer to alice and bob, and
    // user_version is set last.
    void make_old_file(int version, const std::string& extra = "") {
        raw_exec(db_path(), std::string(kOldPeers) + kOldMessages + kOldRows + extra +
                                "PRAGMA user_version=" + std::to_string(version) + ";");
    }
    // The backups directory sits beside the database, named after it with ".backups" added.
    fs::path backups() const { return fs::path(db_path().string() + ".backups"); }
    // Empty when the directory does not exist, so tests can check that none was made.
    std::vector<fs::path> backup_files() const {
        std::vector<fs::path> files;
        if (fs::exists(backups()))
            for (const auto& entry : fs::directory_iterator(backups())) files.push_back(entry.path());
        return files;
    }
    std::string open_error() {
        auto store = open_mailbox(db_path(), false);
        return store.ok() ? "ok" : std::string(error_code(store.error()));
    }
};

TEST_F(MigrationTest, VersionTwoIsUpgradedAfterAVerifiedBackup) {
    make_old_file(2);
    ASSERT_EQ(open_error(), "ok");
    EXPECT_EQ(raw_query(db_path(), "PRAGMA user_version"), "3");
    // Both old peers come out with native delivery.
    EXPECT_EQ(raw_query(db_path(), "SELECT group_concat(name || ':' || delivery) FROM peers"),
              "alice:native,bob:native");
    EXPECT_EQ(raw_query(db_path(), "SELECT count(*) FROM pragma_table_info('peers') WHERE name='url'"), "1");
    EXPECT_EQ(raw_query(db_path(), "SELECT count(*) FROM pragma_table_info('messages') WHERE name='wait_returned_at'"),
              "1");
    EXPECT_EQ(raw_query(db_path(), "SELECT count(*) FROM sqlite_schema WHERE name IN ('waits','retired_peers')"), "2");
    EXPECT_EQ(raw_query(db_path(), "SELECT body FROM messages WHERE id='m-1'"), "hi");
    // An empty foreign key check means every upgraded row still refers to rows that exist.
    EXPECT_EQ(raw_query(db_path(), "PRAGMA foreign_key_check"), "");

    auto files = backup_files();
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_EQ(name.rfind("schema-2-before-3-", 0), 0u) << name;
    // The name is the prefix, a 36-character middle part, then the ".sqlite3" extension.
    EXPECT_EQ(name.size(), std::string("schema-2-before-3-").size() + 36 + std::string(".sqlite3").size());
    EXPECT_EQ(raw_query(files[0], "PRAGMA user_version"), "2");
    // The copy is a standalone file with a rollback journal, at the old version and with the old
    // data.
    EXPECT_EQ(raw_query(files[0], "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(raw_query(files[0], "SELECT body FROM messages"), "hi");
    struct stat status {};
    ::stat(backups().c_str(), &status);
    // The backups directory is private to its owner.
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // Opening again finds version 3 and makes no second copy.
    ASSERT_EQ(open_error(), "ok");
    EXPECT_EQ(backup_files().size(), 1u);
}

TEST_F(MigrationTest, VersionOneWithSomeNewPartsAlreadyThere) {
    // The url column and the waits table are already present, and the upgrade must accept them
    // instead of failing on the duplicates.
    make_old_file(1, "ALTER TABLE peers ADD COLUMN url TEXT; CREATE TABLE waits (token TEXT PRIMARY KEY, "
                     "message_id TEXT NOT NULL, actor TEXT NOT NULL, until REAL NOT NULL);");
    ASSERT_EQ(open_error(), "ok");
    EXPECT_EQ(raw_query(db_path(), "PRAGMA user_version"), "3");
    EXPECT_EQ(backup_files()[0].filename().string().rfind("schema-1-before-3-", 0), 0u);
}

TEST_F(MigrationTest, FailuresBeforeTheCopyLeaveTheFileAsItWas) {
    struct Case { const char* name; const char* schema; const char* code; };
    const Case cases[] = {
        {"missing socket",
         "CREATE TABLE peers (name TEXT PRIMARY KEY, harness TEXT, session_id TEXT, workspace TEXT);",
         "invalid_database_schema"},
        {"waits is a view", "CREATE VIEW waits AS SELECT 1;", "invalid_database_schema"},
        {"unknown sender",
         "INSERT INTO messages (id, sender, recipient, body, created_at, submission) "
         "VALUES ('m-2', 'ghost', 'bob', 'x', 1.0, 'not_submitted');",
         "database_foreign_key_violation"},
    };
    for (const auto& c : cases) {
        fs::remove(db_path());
        std::string schema = c.schema;
        // A case that replaces the peers table gets the old messages table and no rows, since
        // kOldRows would not match its columns.
        if (schema.rfind("CREATE TABLE peers", 0) == 0)
            raw_exec(db_path(), schema + kOldMessages + "PRAGMA user_version=1;");
        else
            make_old_file(1, schema);
        std::string before = file_bytes(db_path());
        EXPECT_EQ(open_error(), c.code) << c.name;
        EXPECT_EQ(file_bytes(db_path()), before) << c.name;
        // Each of these fails before the copy, so no backups directory is made.
        EXPECT_FALSE(fs::exists(backups())) << c.name;
    }
}

TEST_F(MigrationTest, BackupsPathThatIsAFileFailsTheBackup) {
    make_old_file(2);
    // A regular file where the backups directory belongs makes the copy fail before anything is
    // upgraded.
    std::ofstream(backups()) << "x";
    std::string before = file_bytes(db_path());
    EXPECT_EQ(open_error(), "database_backup_failed");
    EXPECT_EQ(file_bytes(db_path()), before);
}

TEST_F(MigrationTest, APeerBreakingTheNewRulesRollsBackAndKeepsTheCopy) {
    // carol has a harness but no session id, and the upgrade rejects this row.
    make_old_file(2, "INSERT INTO peers VALUES ('carol', 'codex', NULL, '/w', NULL);");
    std::string before = file_bytes(db_path());
    EXPECT_EQ(open_error(), "database_unavailable");
    // The upgrade is rolled back, but the copy made before it stays.
    EXPECT_EQ(file_bytes(db_path()), before);
    auto files = backup_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("schema-2-", 0), 0u);
}

TEST_F(MigrationTest, InterruptBeforeTheCopyStepLeavesTheOldVersionAndNoPendingFile) {
    make_old_file(2);
    std::string before = file_bytes(db_path());
    // The flag is shared by the whole process, so it is cleared right after the open to keep other
    // tests unaffected.
    interrupt_flag().store(true);
    EXPECT_EQ(open_error(), "interrupted");
    interrupt_flag().store(false);
    EXPECT_EQ(file_bytes(db_path()), before);
    EXPECT_TRUE(backup_files().empty());
}

TEST_F(MigrationTest, PeersNextStatement) {
    std::string statement = migrate_peers_table();
    EXPECT_EQ(statement.rfind("CREATE TABLE peers_next (\n", 0), 0u);
    // Apart from the table name, the statement must match kCreatePeersTable character for
    // character.
    EXPECT_EQ(statement.substr(std::string("CREATE TABLE peers_next").size()),
              std::string(kCreatePeersTable).substr(std::string("CREATE TABLE peers").size()));
}

TEST_F(MigrationTest, ConcurrentOpensUpgradeOnce) {
    make_old_file(2);
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back([&] {
            auto store = open_mailbox(db_path(), false);
            result = store.ok() ? "ok" : std::string(error_code(store.error()));
        });
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, "ok");
    // Four concurrent opens of the version 2 file all succeed, yet only one of them makes a
    // backup.
    EXPECT_EQ(backup_files().size(), 1u);
    EXPECT_EQ(raw_query(db_path(), "PRAGMA user_version"), "3");
}

}  // namespace
}  // namespace mivak
