/*
 * Registers, lists, loads, retires and restores peers. Every read goes through one SELECT that
 * left-joins retired_peers, so each Peer carries retired_at, and peer_from_row maps that row.
 * Registration runs under BEGIN IMMEDIATE. Re-registering an identical address commits with no
 * write; a different stored address is rejected; a harness and session already used by another
 * name is rejected before the insert. Retirement is a row in retired_peers, not a change to peers,
 * and is read back after each change.
 */
#include "store/peers.hpp"

#include "clock.hpp"

namespace mivak {

namespace {

// The LEFT JOIN keeps unretired peers with a NULL retired_at; callers append a WHERE or ORDER BY.
constexpr const char* kPeerQuery = "SELECT p.*, r.retired_at FROM peers p LEFT JOIN retired_peers r ON r.name = p.name";
// Column count of a registration row, matching the seven placeholders of the insert.
constexpr std::size_t kRegistrationRowSize = 7;

std::string peer_query(std::string_view suffix) { return std::string(kPeerQuery) + std::string(suffix); }

// The order must match the INSERT column list and stored_registration's SELECT, because rows are
// compared element by element.
std::vector<SqlValue> registration_row(const Peer& peer) {
    return {peer.name,
            peer.harness,
            sql_text_or_null(peer.session_id),
            sql_text_or_null(peer.workspace),
            sql_text_or_null(peer.socket),
            sql_text_or_null(peer.url),
            std::string(delivery_text(peer.delivery))};
}

// The first peer the query yields, or nothing.
Result<std::optional<Peer>> first_peer(SqliteConnection& connection, std::string_view suffix,
                                       const std::vector<SqlValue>& params) {
    MIVAK_TRY(SqliteStatement statement, SqliteStatement::prepare(connection, peer_query(suffix), params));
    MIVAK_TRY(bool has_row, statement.step());
    if (!has_row) return std::optional<Peer>();
    MIVAK_TRY(Peer peer, peer_from_row(statement));
    return std::optional<Peer>(std::move(peer));
}

// Returns the stored values in registration_row's column order, or nothing when the name is
// unused.
Result<std::optional<std::vector<SqlValue>>> stored_registration(SqliteConnection& connection, const std::string& name) {
    MIVAK_TRY(SqliteStatement statement,
              SqliteStatement::prepare(connection,
                                 "SELECT name, harness, session_id, workspace, socket, url, delivery FROM peers "
                                 "WHERE name=?",
                                 {name}));
    MIVAK_TRY(bool has_row, statement.step());
    if (!has_row) return std::optional<std::vector<SqlValue>>();
    MIVAK_TRY(std::vector<SqlValue> values, collect_row_values(statement));
    return std::optional<std::vector<SqlValue>>(std::move(values));
}

// BEGIN IMMEDIATE takes the write lock at the start, so this read, compare and insert cannot
// interleave with another writer.
Status register_in_transaction(const Store& store, const Peer& peer) {
    const std::vector<SqlValue> row = registration_row(peer);
    MIVAK_TRY(SqliteConnection connection, open_connection(store));
    MIVAK_TRY(SqliteTransaction transaction, SqliteTransaction::begin(connection, "BEGIN IMMEDIATE"));
    MIVAK_TRY(auto stored, stored_registration(connection, peer.name));
    if (stored) {
        // For example, a stored socket "/a" and a new socket "/b" differ, and the call returns
        // without committing.
        if (stored->size() != kRegistrationRowSize || !row_value_eq(*stored, row))
            return CodedError::code("peer_already_has_a_different_address");
        // An identical registration commits without writing, so repeating it succeeds.
        return transaction.commit();
    }
    // Only a new name is checked for a harness and session already in use.
    MIVAK_TRY(bool taken, is_session_registered(connection, peer.harness, peer.session_id));
    if (taken) return CodedError::code("session_already_has_a_peer_name");
    MIVAK_TRY_STATUS(insert_peer_row(connection, row));
    return transaction.commit();
}

// Runs one statement about a registered peer, then reads the peer back; each on its own connection.
Result<Peer> change_retirement(const Store& store, const std::string& name, std::string_view sql,
                               const std::vector<SqlValue>& params) {
    // Loading first makes an unknown name fail with unknown_peer before any write.
    MIVAK_TRY_STATUS(open_and_load_peer(store, name));
    {
        // The block closes the writing connection before the peer is read back.
        MIVAK_TRY(SqliteConnection connection, open_connection(store));
        MIVAK_TRY_STATUS(execute_statement(connection, sql, params));
    }
    return open_and_load_peer(store, name);
}

}  // namespace

// Accepts 1 to 64 characters: the first a lowercase letter or digit, the rest also '_' or '-'. For
// example, "a_b-1" passes, while "_a" and "A" fail.
bool is_valid_peer_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_or_digit(name.front())) return false;
    for (char c : name)
        if (!lower_or_digit(c) && c != '_' && c != '-') return false;
    return true;
}

Result<Peer> new_peer(const std::string& name, HarnessKind kind, const std::string& session_id,
                      const std::string& workspace, const std::optional<std::string>& socket,
                      const std::optional<std::string>& url) {
    if (!is_valid_peer_name(name)) return CodedError::code("invalid_peer_name");
    // The harness adapter checks and normalizes the address; its error is returned as is.
    MIVAK_TRY(NativeAddress address, harness_adapter(kind).validate_address(session_id, workspace, socket, url));
    Peer peer;
    peer.name = name;
    peer.harness = std::string(harness_text(kind));
    peer.session_id = std::move(address.session_id);
    peer.workspace = std::move(address.workspace);
    peer.socket = std::move(address.socket);
    peer.url = std::move(address.url);
    peer.delivery = Delivery::native;
    return peer;
}

Result<Peer> add_peer(const Store& store, const Peer& peer) {
    if (!is_valid_peer_name(peer.name)) return CodedError::code("invalid_peer_name");
    // The harness id must follow the same rule as a peer name.
    if (!is_valid_peer_name(peer.harness)) return CodedError::code("invalid_harness_id");
    MIVAK_TRY_STATUS(register_in_transaction(store, peer));
    // Read back so the result includes retired_at.
    return open_and_load_peer(store, peer.name);
}

Result<std::int64_t> insert_peer_row(SqliteConnection& connection, const std::vector<SqlValue>& row) {
    return execute_statement(
        connection,
        "INSERT INTO peers (name, harness, session_id, workspace, socket, url, delivery) VALUES (?, ?, ?, ?, ?, ?, ?)",
        row);
}

// A missing session_id is bound as NULL, and "session_id=?" never matches NULL in SQL, so a peer
// without a session never counts as taken.
Result<bool> is_session_registered(SqliteConnection& connection, const std::string& harness,
                                   const std::optional<std::string>& session_id) {
    return query_has_row(connection, "SELECT 1 FROM peers WHERE harness=? AND session_id=?",
                         {harness, sql_text_or_null(session_id)});
}

// Ordered by name; an error on any row discards the whole list.
Result<std::vector<Peer>> list_peers(const Store& store) {
    MIVAK_TRY(SqliteConnection connection, open_connection(store));
    MIVAK_TRY(SqliteStatement statement, SqliteStatement::prepare(connection, peer_query(" ORDER BY p.name")));
    std::vector<Peer> peers;
    for (;;) {
        MIVAK_TRY(bool has_row, statement.step());
        if (!has_row) return peers;
        MIVAK_TRY(Peer peer, peer_from_row(statement));
        peers.push_back(std::move(peer));
    }
}

Result<Peer> load_peer(SqliteConnection& connection, const std::string& name) {
    MIVAK_TRY(std::optional<Peer> peer, first_peer(connection, " WHERE p.name=?", {name}));
    if (!peer) return CodedError::code("unknown_peer");
    return std::move(*peer);
}

Result<Peer> open_and_load_peer(const Store& store, const std::string& name) {
    MIVAK_TRY(SqliteConnection connection, open_connection(store));
    return load_peer(connection, name);
}

// Columns are read by name, so column order does not matter. A delivery other than "native" or
// "pull" is an error.
Result<Peer> peer_from_row(const SqliteStatement& row) {
    Peer peer;
    MIVAK_TRY(peer.name, row.text("name"));
    MIVAK_TRY(peer.harness, row.text("harness"));
    MIVAK_TRY(peer.session_id, row.optional_text("session_id"));
    MIVAK_TRY(peer.workspace, row.optional_text("workspace"));
    MIVAK_TRY(peer.socket, row.optional_text("socket"));
    MIVAK_TRY(peer.url, row.optional_text("url"));
    MIVAK_TRY(peer.retired_at, row.optional_real("retired_at"));
    MIVAK_TRY(std::string delivery, row.text("delivery"));
    if (delivery == "native")
        peer.delivery = Delivery::native;
    else if (delivery == "pull")
        peer.delivery = Delivery::pull;
    else
        return CodedError::code("unsupported_delivery");
    return peer;
}

// Only the first matching peer is returned.
Result<std::optional<Peer>> find_native_peer(const Store& store, const std::string& harness,
                                             const std::string& session_id) {
    MIVAK_TRY(SqliteConnection connection, open_connection(store));
    return first_peer(connection, " WHERE p.delivery='native' AND p.harness=? AND p.session_id=?",
                      {harness, session_id});
}

// INSERT OR IGNORE skips a row that would break a table constraint instead of failing.
Result<Peer> retire_peer(const Store& store, const std::string& name) {
    return change_retirement(store, name, "INSERT OR IGNORE INTO retired_peers VALUES (?, ?)", {name, now_seconds()});
}

// Deleting no row still succeeds, so restoring a peer that is not retired returns it unchanged.
Result<Peer> restore_peer(const Store& store, const std::string& name) {
    return change_retirement(store, name, "DELETE FROM retired_peers WHERE name=?", {name});
}

// Stops at the first unknown name with unknown_peer; the result keeps the order of names.
Result<std::vector<Peer>> load_peers_by_name(SqliteConnection& connection, const std::vector<std::string>& names) {
    std::vector<Peer> peers;
    for (const auto& name : names) {
        MIVAK_TRY(Peer peer, load_peer(connection, name));
        peers.push_back(std::move(peer));
    }
    return peers;
}

// Sizes are compared first, then each SqlValue by its own equality.
bool row_value_eq(const std::vector<SqlValue>& a, const std::vector<SqlValue>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace mivak
