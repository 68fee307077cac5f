/*
 * Builds the directory a device exports from its catalogue and the live mailbox. It reads the
 * mailbox read-only, at schema version 3, and takes every peer row in one snapshot.
 * load_profile_peers reads the sender's row first and then one row per published profile. It
 * checks the sender's row and drops it, so rows[i] belongs to catalog.profiles[i], which
 * build_directory relies on. Each profile keeps its published fields and gains a binding state
 * taken from its live row.
 */
#include "catalog/directory.hpp"

#include <sqlite3.h>

#include "catalog/catalog_file.hpp"
#include "store/mailbox.hpp"
#include "store/peers.hpp"

namespace mivak {

namespace {

constexpr int readonly_busy_timeout_ms = 2000;
constexpr std::int64_t served_schema_version = 3;

std::string binding_state(const Peer& published, const Peer& current) {
    // Retirement is tested first: a retired row gives "retired" even when it still equals the
    // published peer.
    if (current.retired_at) return "retired";
    return current == published ? "current" : "changed";
}

Profile profile_of(const Published& published, const Peer& current) {
    Profile profile;
    profile.profile_id = published.profile_id;
    profile.display_name = published.display_name;
    profile.role = published.role;
    profile.binding_id = published.binding_id;
    profile.peer_name = published.peer.name;
    profile.harness = published.peer.harness;
    // Every delivery other than pull is reported as "native".
    profile.delivery = published.peer.delivery == Delivery::pull ? "pull" : "native";
    profile.binding_state = binding_state(published.peer, current);
    return profile;
}

}  // namespace

Result<SqliteConnection> open_mailbox_readonly(const std::filesystem::path& database) {
    MIVAK_TRY(SqliteConnection connection,
              SqliteConnection::open(database, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW));
    // With the busy timeout, a read waits up to 2000 ms while a writer holds the database, rather
    // than failing at once.
    if (sqlite3_busy_timeout(connection.handle(), readonly_busy_timeout_ms) != SQLITE_OK) return connection.last_error();
    MIVAK_TRY(std::int64_t version, read_user_version(connection));
    if (version != served_schema_version) return CodedError::code("catalog_requires_schema3");
    return connection;
}

Result<std::vector<Peer>> read_peer_rows(const std::filesystem::path& database, const std::vector<std::string>& names) {
    MIVAK_TRY(SqliteConnection connection, open_mailbox_readonly(database));
    // One snapshot for every row; closing the connection ends the transaction.
    MIVAK_TRY_STATUS(execute_batch(connection, "BEGIN"));
    std::vector<Peer> rows;
    rows.reserve(names.size());
    for (const auto& name : names) {
        // A missing or unreadable row fails the whole read: there are no partial results.
        MIVAK_TRY(Peer row, load_peer(connection, name));
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<std::vector<Peer>> load_profile_peers(const Catalog& catalog) {
    // The sender goes first, so the list of names is never empty and front() below always has a
    // row.
    std::vector<std::string> names{catalog.sender.name};
    for (const auto& published : catalog.profiles) names.push_back(published.peer.name);
    MIVAK_TRY(std::vector<Peer> rows, read_peer_rows(catalog.database, names));
    if (rows.front() != catalog.sender || rows.front().retired_at)
        return CodedError::code("catalog_sender_binding_changed");
    // After the erase, the rows line up with the profiles by index.
    rows.erase(rows.begin());
    return rows;
}

Result<Directory> build_directory(const std::filesystem::path& config) {
    MIVAK_TRY(Catalog catalog, load_catalog(config));
    MIVAK_TRY(std::vector<Peer> rows, load_profile_peers(catalog));
    Directory directory;
    directory.device_id = catalog.device_id;
    directory.device_name = catalog.device_name;
    directory.mailbox_id = catalog.mailbox_id;
    directory.generation = catalog.generation;
    directory.sender = catalog.sender.name;
    // The sizes match, because read_peer_rows returns exactly one row per name or fails.
    for (std::size_t i = 0; i < catalog.profiles.size(); ++i)
        directory.profiles.push_back(profile_of(catalog.profiles[i], rows[i]));
    return directory;
}

}  // namespace mivak
