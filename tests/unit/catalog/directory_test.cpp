/*
 * Tests read-only access to the mailbox database and the stop-signal flag. The database tests show
 * that opening never creates a missing file, refuses a symlinked path and refuses an older schema,
 * and that peer rows come back in request order. The signal test shows that SIGTERM and SIGINT set
 * the flag only while the guard from install_stop_signals exists, and that the flag is clear again
 * once the guard is gone.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "catalog/directory.hpp"
#include "catalog/stop_flags.hpp"
#include "store/peers.hpp"
#include "../store/store_fixture.hpp"

namespace mivak {
namespace {

class CatalogMailbox : public testing::TempDirTest {};

template <typename T>
std::string code_of(const Result<T>& result) {
    return result.ok() ? "ok" : display(result.error());
}

TEST_F(CatalogMailbox, ReadOnlyAccessNeverCreatesFollowsLinksOrServesAnOldSchema) {
    EXPECT_EQ(code_of(open_mailbox_readonly(db_path())), "database_unavailable");
    EXPECT_FALSE(std::filesystem::exists(db_path()));

    Store store = open_new_mailbox();
    ASSERT_TRUE(add_peer(store, Peer{"hub", "shell", {}, {}, {}, {}, {}, Delivery::pull}).ok());
    ASSERT_TRUE(add_peer(store, Peer{"bob", "shell", {}, {}, {}, {}, {}, Delivery::pull}).ok());
    // Rows come back one per requested name in the order asked, with the duplicate "bob" returned
    // twice.
    auto rows = read_peer_rows(db_path(), {"bob", "hub", "bob"});
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ((std::vector<std::string>{(*rows)[0].name, (*rows)[1].name, (*rows)[2].name}),
              (std::vector<std::string>{"bob", "hub", "bob"}));
    // One unknown name fails the whole read, even though "hub" exists.
    EXPECT_EQ(code_of(read_peer_rows(db_path(), {"hub", "nobody"})), "unknown_peer");

    std::filesystem::create_symlink(db_path(), dir() / "link.sqlite3");
    EXPECT_EQ(code_of(open_mailbox_readonly(dir() / "link.sqlite3")), "database_unavailable");

    // Setting user_version to 2 is enough to be refused with catalog_requires_schema3.
    raw_exec(db_path(), "PRAGMA user_version=2");
    EXPECT_EQ(code_of(read_peer_rows(db_path(), {"hub"})), "catalog_requires_schema3");
}

TEST(CatalogStopSignals, SignalsSetTheFlagOnlyWhileTheGuardLives) {
    EXPECT_FALSE(stop_requested());
    {
        auto guard = install_stop_signals();
        ASSERT_TRUE(guard.ok());
        EXPECT_FALSE(stop_requested());
        ::raise(SIGTERM);
        EXPECT_TRUE(stop_requested());
    }
    // Destroying the guard cleared the flag that the SIGTERM had set.
    EXPECT_FALSE(stop_flag().load());
    {
        auto guard = install_stop_signals();
        ASSERT_TRUE(guard.ok());
        ::raise(SIGINT);
        EXPECT_TRUE(stop_flag().load());
    }
    EXPECT_FALSE(stop_requested());
}

}  // namespace
}  // namespace mivak
