// The directory a publishing device exports, built from its catalogue and the live mailbox,
// and the catalogue's read-only access to that mailbox.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "catalog/records.hpp"
#include "error.hpp"
#include "store/sqlite.hpp"

namespace mivak {

// Opens the mailbox read-only (never created, never through a symbolic link) with a busy
// timeout of 2000 ms; a mailbox not at schema version 3 gives "catalog_requires_schema3".
Result<SqliteConnection> open_mailbox_readonly(const std::filesystem::path& database);

// The current rows of the named peers, in the order of the names, read in one snapshot;
// "unknown_peer" for a name without a row.
Result<std::vector<Peer>> read_peer_rows(const std::filesystem::path& database, const std::vector<std::string>& names);

// The current rows of the published peers, one per profile in catalogue order, after checking
// that the sender's row is still the recorded sender and not retired
// ("catalog_sender_binding_changed").
Result<std::vector<Peer>> load_profile_peers(const Catalog& catalog);

// Loads the catalogue (no lock) and describes each published profile as it was published,
// with its binding state: "retired", "current" (the row equals the published peer) or
// "changed". Any failure gives no directory at all.
Result<Directory> build_directory(const std::filesystem::path& config);

}  // namespace mivak
