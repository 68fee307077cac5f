// Loading, checking and replacing the private catalogue file, and the identity of the mailbox
// file it publishes.
#pragma once

#include <filesystem>

#include "catalog/records.hpp"
#include "error.hpp"

namespace mivak {

// Reads and checks the catalogue; takes no lock. Fails with the private-file codes,
// "catalog_config_too_large", "invalid_json", "catalog_invalid_config" (schema version, port
// 0, more than 64 profiles, a relative database path), the identifier and text rules, the
// mailbox stamp's codes, "catalog_mailbox_replaced" (the mailbox file is not the file that
// was published), "invalid_peer_name" and "catalog_duplicate_profile".
Result<Catalog> load_catalog(const std::filesystem::path& config);

// Replaces the catalogue in one step (temporary file beside it, synced, renamed, directory
// synced). Only a writer holding lock_catalog_config for the same path calls it.
// "invalid_json" when the record cannot be written, "catalog_config_too_large" above 262144
// bytes; the old file then stays as it was.
Status save_catalog(const std::filesystem::path& config, const Catalog& catalog);

// The device and inode of the mailbox file itself (a symbolic link is not followed); it must
// be a regular file of the user, else "catalog_mailbox_not_owned_file".
Result<DbStamp> stamp_mailbox_file(const std::filesystem::path& database);

}  // namespace mivak
