/*
 * Tests the peer registry: name validation, add_peer with its repeated and conflicting
 * registrations, retiring and restoring, and listing and lookups. It also checks how rows written
 * outside the store are reported. Each test starts from MailboxTest's newly created mailbox. It
 * checks either the returned Peer or the error code, planting or counting rows directly with
 * raw_exec and raw_query where needed.
 */
#include "store/peers.hpp"

#include <cmath>

#include "store_fixture.hpp"

namespace mivak {
namespace {

namespace fs = std::filesystem;

class PeersTest : public testing::MailboxTest {};

const char* kSession = "11111111-1111-4111-8111-111111111111";

// Accepted: 1 to 64 characters of lowercase letters, digits, underscore and hyphen. Rejected:
// empty, 65 characters, a leading underscore or hyphen, uppercase, a dot, a space and non-ASCII
// bytes.
TEST_F(PeersTest, PeerNameRule) {
    for (const std::string& name : std::vector<std::string>{"a", "0", "a_b-c", std::string(64, 'x')}) EXPECT_TRUE(is_valid_peer_name(name)) << name;
    for (const std::string& name : std::vector<std::string>{"", std::string(65, 'x'), "_a", "-a", "Abc", "a.b", "caf\xC3\xA9", "a b"})
        EXPECT_FALSE(is_valid_peer_name(name)) << name;
}

// The store points at a file that does not exist, yet both errors come back. This shows the name
// and the harness id are checked before the mailbox is used, the name first.
TEST_F(PeersTest, AddChecksNamesBeforeTheMailbox) {
    Store missing{dir() / "missing.sqlite3", false};
    auto bad_name = add_peer(missing, pull_peer("Bad"));
    ASSERT_FALSE(bad_name.ok());
    EXPECT_EQ(code_of(bad_name.error()), "invalid_peer_name");
    auto bad_harness = add_peer(missing, pull_peer("ok", "CI"));
    ASSERT_FALSE(bad_harness.ok());
    EXPECT_EQ(code_of(bad_harness.error()), "invalid_harness_id");
}

// Registering the same pull peer twice returns equal peers and leaves one row. The same name with
// another harness is refused as a different address.
TEST_F(PeersTest, IdenticalRegistrationReturnsTheStoredPeer) {
    Peer first = add_pull("bob");
    Peer second = add_pull("bob");
    EXPECT_EQ(first, second);
    EXPECT_EQ(raw_query(db_path(), "SELECT count(*) FROM peers"), "1");
    auto changed = add_peer(store(), pull_peer("bob", "other"));
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(code_of(changed.error()), "peer_already_has_a_different_address");
}

// A native peer gets claude as harness and the test directory as workspace. Adding it again with a
// socket counts as a different address. After retirement, reusing its session under a new name is
// still refused, so a retired peer keeps its session.
TEST_F(PeersTest, NativeAddressesAndSessions) {
    Peer alice = add_native("alice", kSession);
    EXPECT_EQ(alice.harness, "claude");
    EXPECT_EQ(alice.workspace, dir().string());
    EXPECT_EQ(alice.delivery, Delivery::native);

    Peer with_socket = alice;
    with_socket.socket = "/tmp/s";
    auto different = add_peer(store(), with_socket);
    ASSERT_FALSE(different.ok());
    EXPECT_EQ(code_of(different.error()), "peer_already_has_a_different_address");

    ASSERT_TRUE(retire_peer(store(), "alice").ok());
    Peer other = alice;
    other.name = "alias";
    auto taken = add_peer(store(), other);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(code_of(taken.error()), "session_already_has_a_peer_name");

    // Two pull peers with the same label both register.
    add_pull("p1");
    add_pull("p2");
    EXPECT_EQ(raw_query(db_path(), "SELECT count(*) FROM peers WHERE harness='ci'"), "2");
}

// With a bad name, invalid_peer_name is reported even though the session and workspace are bad
// too. With a good name, the nonsense session fails as invalid_uuid.
TEST_F(PeersTest, NewPeerChecksNameThenAddress) {
    auto bad = new_peer("Bad", HarnessKind::claude, "nonsense", "", std::nullopt, std::nullopt);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(code_of(bad.error()), "invalid_peer_name");
    auto bad_session = new_peer("ok", HarnessKind::claude, "nonsense", dir().string(), std::nullopt, std::nullopt);
    ASSERT_FALSE(bad_session.ok());
    EXPECT_EQ(code_of(bad_session.error()), "invalid_uuid");
}

// Retiring twice keeps the first retired_at. Restoring clears it, and a second restore also
// succeeds. Both actions on an unknown name give unknown_peer.
TEST_F(PeersTest, RetireAndRestore) {
    add_pull("bob");
    auto retired = retire_peer(store(), "bob");
    ASSERT_TRUE(retired.ok());
    ASSERT_TRUE(retired->retired_at.has_value());
    auto again = retire_peer(store(), "bob");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->retired_at, retired->retired_at);
    // An identical registration of a retired peer returns it, still retired.
    auto re_added = add_peer(store(), pull_peer("bob"));
    ASSERT_TRUE(re_added.ok());
    EXPECT_EQ(re_added->retired_at, retired->retired_at);
    auto restored = restore_peer(store(), "bob");
    ASSERT_TRUE(restored.ok());
    EXPECT_FALSE(restored->retired_at.has_value());
    EXPECT_TRUE(restore_peer(store(), "bob").ok());
    for (auto result : {retire_peer(store(), "nobody"), restore_peer(store(), "nobody")}) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(code_of(result.error()), "unknown_peer");
    }
}

// list_peers returns all three peers, the retired one included, here in name order although they
// were added carol, alice, bob. load_peers_by_name keeps the order asked for and fails as a whole
// with unknown_peer if any name is missing.
TEST_F(PeersTest, ListFindAndLoadByName) {
    add_pull("carol");
    add_native("alice", kSession);
    add_pull("bob");
    ASSERT_TRUE(retire_peer(store(), "bob").ok());
    auto peers = list_peers(store());
    ASSERT_TRUE(peers.ok());
    ASSERT_EQ(peers->size(), 3u);
    EXPECT_EQ((*peers)[0].name, "alice");
    EXPECT_EQ((*peers)[1].name, "bob");
    EXPECT_TRUE((*peers)[1].retired_at.has_value());

    auto found = find_native_peer(store(), "claude", kSession);
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->name, "alice");
    // No native peer matches harness ci with an empty session; this is an empty optional, not an
    // error.
    auto none = find_native_peer(store(), "ci", "");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    auto connection = open_connection(store());
    ASSERT_TRUE(connection.ok());
    auto loaded = load_peers_by_name(*connection, {"carol", "alice"});
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ((*loaded)[0].name, "carol");
    auto missing = load_peers_by_name(*connection, {"carol", "zed", "alice"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(code_of(missing.error()), "unknown_peer");
}

// The delivery column accepts a value outside the known ones. Opening the file succeeds, but
// loading that peer fails with unsupported_delivery.
TEST_F(PeersTest, ForeignRowsGetTheirCodes) {
    // A version-3 file written by other software, without the delivery check.
    fs::path foreign = dir() / "foreign.sqlite3";
    raw_exec(foreign,
             "CREATE TABLE peers (name TEXT PRIMARY KEY, harness TEXT NOT NULL, session_id TEXT, workspace TEXT,"
             " socket TEXT, url TEXT, delivery TEXT NOT NULL DEFAULT 'native');"
             "CREATE TABLE messages (seq INTEGER PRIMARY KEY, id TEXT, wait_returned_at REAL);"
             "CREATE TABLE waits (token TEXT); CREATE TABLE retired_peers (name TEXT, retired_at REAL);"
             "INSERT INTO peers (name, harness, delivery) VALUES ('odd', 'x', 'carrier');"
             "PRAGMA user_version=3;");
    auto opened = open_mailbox(foreign, false);
    ASSERT_TRUE(opened.ok());
    auto odd = open_and_load_peer(*opened, "odd");
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(code_of(odd.error()), "unsupported_delivery");
}

// CAST(X'FF' AS TEXT) stores a byte that is not valid UTF-8. Reading it back is reported as
// database_unavailable.
TEST_F(PeersTest, InvalidUtf8InATextColumnIsADatabaseError) {
    raw_exec(db_path(), "INSERT INTO peers (name, harness, delivery) VALUES ('bad', CAST(X'FF' AS TEXT), 'pull')");
    auto bad = open_and_load_peer(store(), "bad");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(code_of(bad.error()), "database_unavailable");
}

// Equality is by type and value: NULL equals NULL, integer 1 differs from real 1.0, NaN never
// equals itself, and text differs from a blob of the same bytes.
TEST_F(PeersTest, RowValueEquality) {
    EXPECT_TRUE(row_value_eq({SqlValue(std::monostate{}), SqlValue(std::string("a"))},
                             {SqlValue(std::monostate{}), SqlValue(std::string("a"))}));
    EXPECT_FALSE(row_value_eq({SqlValue(std::int64_t{1})}, {SqlValue(1.0)}));
    EXPECT_FALSE(row_value_eq({SqlValue(std::nan(""))}, {SqlValue(std::nan(""))}));
    EXPECT_FALSE(row_value_eq({SqlValue(std::string("a"))}, {SqlValue(SqlBlob{"a"})}));
}

}  // namespace
}  // namespace mivak
