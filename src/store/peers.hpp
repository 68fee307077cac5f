// The peer registry: registering, listing, loading, finding, retiring and restoring peers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/harness_adapter.hpp"
#include "error.hpp"
#include "store/mailbox.hpp"
#include "store/records.hpp"
#include "store/sqlite.hpp"

namespace mivak {

// 1 to 64 bytes: a lowercase ASCII letter or digit, then lowercase letters, digits, "_" or "-".
bool is_valid_peer_name(std::string_view name);

// A new native peer (not stored) whose address the harness's adapter has checked; fails with
// "invalid_peer_name" or the adapter's error.
Result<Peer> new_peer(const std::string& name, HarnessKind kind, const std::string& session_id,
                      const std::string& workspace, const std::optional<std::string>& socket,
                      const std::optional<std::string>& url);

// Registers the peer, or returns the stored one when the registration is identical.
Result<Peer> add_peer(const Store& store, const Peer& peer);

// Inserts a registration row (name, harness, session_id, workspace, socket, url, delivery).
Result<std::int64_t> insert_peer_row(SqliteConnection& connection, const std::vector<SqlValue>& row);

// Whether a peer with that harness and session id exists.
Result<bool> is_session_registered(SqliteConnection& connection, const std::string& harness,
                                   const std::optional<std::string>& session_id);

// Every peer, retired ones included, ordered by name.
Result<std::vector<Peer>> list_peers(const Store& store);

// The peer with its retirement time; "unknown_peer" when none has the name.
Result<Peer> load_peer(SqliteConnection& connection, const std::string& name);
Result<Peer> open_and_load_peer(const Store& store, const std::string& name);

// Maps a row of the peer query; "unsupported_delivery" for a delivery other than native/pull.
Result<Peer> peer_from_row(const SqliteStatement& row);

// The native peer registered for a harness session, if any.
Result<std::optional<Peer>> find_native_peer(const Store& store, const std::string& harness,
                                             const std::string& session_id);

// Retirement keeps the first retirement time; restoring an active peer changes nothing.
Result<Peer> retire_peer(const Store& store, const std::string& name);
Result<Peer> restore_peer(const Store& store, const std::string& name);

// The peers in the order of the names; the first unknown name fails the whole load.
Result<std::vector<Peer>> load_peers_by_name(SqliteConnection& connection, const std::vector<std::string>& names);

// Equal kind and content for each value; NaN equals nothing, 1 does not equal 1.0.
bool row_value_eq(const std::vector<SqlValue>& a, const std::vector<SqlValue>& b);

}  // namespace mivak
