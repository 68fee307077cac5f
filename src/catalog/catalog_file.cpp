/*
 * Loads the private catalogue file and checks it before anyone uses it, and writes it back through
 * one atomic replacement. load_catalog reads the file through the private-file helpers and parses
 * the JSON. It then checks the record's shape, its identifiers and texts, the identity of the
 * mailbox file, the sender's name and the published profiles, and the first failure ends the load.
 * save_catalog writes the pretty text to a temporary file in the configuration's directory.
 * stamp_mailbox_file gives the device and inode pair that load_catalog compares with the recorded
 * stamp.
 */
#include "catalog/catalog_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "catalog/config_lock.hpp"
#include "catalog/private_file.hpp"
#include "catalog/text_rules.hpp"
#include "os/unix/atomic_replace.hpp"
#include "uuid.hpp"

namespace mivak {

namespace {

// Only schema version 1, a nonzero port, at most the profile limit and an absolute database path
// pass, and every failed test gives the same code.
Status check_catalog_shape(const Catalog& catalog) {
    bool valid = catalog.schema_version == 1 && catalog.ssh_port != 0 && catalog.profiles.size() <= catalog_profile_limit &&
                 catalog.database.starts_with('/');
    if (!valid) return CodedError::code("catalog_invalid_config");
    return {};
}

Status check_published(const std::vector<Published>& profiles) {
    std::set<std::string> seen;
    for (const auto& published : profiles) {
        MIVAK_TRY_STATUS(require_canonical_uuid(published.profile_id));
        MIVAK_TRY_STATUS(require_canonical_uuid(published.binding_id));
        MIVAK_TRY_STATUS(check_catalog_text(published.display_name, catalog_name_limit));
        MIVAK_TRY_STATUS(check_catalog_text(published.role, catalog_role_limit));
        MIVAK_TRY_STATUS(check_catalog_peer_name(published.peer.name));
        // Duplicates are judged by profile_id alone: when two profiles share one, the second fails
        // here, even if its binding_id differs.
        if (!seen.insert(published.profile_id).second) return CodedError::code("catalog_duplicate_profile");
    }
    return {};
}

}  // namespace

Result<Catalog> load_catalog(const std::filesystem::path& config) {
    MIVAK_TRY(UniqueFd file, open_private_file(config.native()));
    MIVAK_TRY(std::string text, read_private_file(std::move(file)));
    MIVAK_TRY(Catalog catalog, read_catalog_json(text));
    MIVAK_TRY_STATUS(check_catalog_shape(catalog));
    MIVAK_TRY_STATUS(require_canonical_uuid(catalog.device_id));
    MIVAK_TRY_STATUS(require_canonical_uuid(catalog.mailbox_id));
    MIVAK_TRY_STATUS(require_canonical_uuid(catalog.generation));
    MIVAK_TRY_STATUS(check_catalog_text(catalog.device_name, catalog_name_limit));
    // The same path can name a different file: a mailbox replaced by another file at that path has
    // a new device or inode, and the stamps then differ.
    MIVAK_TRY(DbStamp stamp, stamp_mailbox_file(catalog.database));
    if (stamp != catalog.database_stamp) return CodedError::code("catalog_mailbox_replaced");
    MIVAK_TRY_STATUS(check_catalog_peer_name(catalog.sender.name));
    MIVAK_TRY_STATUS(check_published(catalog.profiles));
    return catalog;
}

Status save_catalog(const std::filesystem::path& config, const Catalog& catalog) {
    MIVAK_TRY(std::string text, catalog_pretty_text(catalog));
    // The size is checked before anything touches the disk, so text that is too large leaves the
    // old file as it was.
    if (text.size() > private_file_limit) return CodedError::code("catalog_config_too_large");
    MIVAK_TRY(std::filesystem::path directory, catalog_config_directory(config));
    // A fresh UUID for each save keeps temporary names apart, and the temporary file sits in the
    // configuration's own directory.
    return replace_file_atomically(directory, directory / (".catalog-" + new_uuid_v4()), config, text);
}

Result<DbStamp> stamp_mailbox_file(const std::filesystem::path& database) {
    struct stat status {};
    // lstat does not follow a symbolic link, so a link at the database path is itself the entry
    // tested, and it fails S_ISREG.
    if (::lstat(database.c_str(), &status) != 0) return CodedError::last_io();
    if (!S_ISREG(status.st_mode) || status.st_uid != ::getuid()) return CodedError::code("catalog_mailbox_not_owned_file");
    return DbStamp{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace mivak
