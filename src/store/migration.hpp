// Upgrading a mailbox of schema version 1 or 2 to version 3 after a verified backup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "error.hpp"
#include "store/sqlite.hpp"

namespace mivak {

// Runs the upgrade steps on the connection that holds the upgrade's BEGIN IMMEDIATE
// transaction (foreign keys off); the caller writes the version and commits.
Status migrate_schema(SqliteConnection& connection, const std::filesystem::path& mailbox_path, std::int64_t old_version);

// Copies the mailbox, as it is before the upgrade, into
// "<mailbox>.backups/schema-<old>-before-3-<uuid>.sqlite3" and verifies the copy.
Status backup_before_migration(const std::filesystem::path& mailbox_path, std::int64_t old_version);

// The version-3 peers statement creating "peers_next" instead of "peers".
std::string migrate_peers_table();

}  // namespace mivak
