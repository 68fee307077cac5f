/*
 * Implements the two catalogue writers. publish takes the config lock, then loads the catalogue or
 * builds a new one from --db and --as, and checks that those options match it. It reads the peer's
 * current mailbox row, drops any profile with the same identifier and appends the new one, then
 * saves, all while the lock is held. unpublish runs the same lock, load, remove and save cycle.
 * Each prints one JSON line on success.
 */
#include "catalog/profile/publish.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/catalog_file.hpp"
#include "catalog/config_lock.hpp"
#include "catalog/directory.hpp"
#include "catalog/text_rules.hpp"
#include "json_output.hpp"
#include "paths.hpp"
#include "uuid.hpp"

namespace mivak {

namespace {

namespace fs = std::filesystem;

// Whether a catalogue exists at the path (following links). Only a missing entry or a
// missing directory along the path means it does not; any other failure to look is
// reported, so that a passing error never replaces a catalogue and the identity pinned by
// other devices.
Result<bool> catalog_exists(const fs::path& config) {
    // stat follows symbolic links, so a link to an existing catalogue counts as existing and a
    // dangling link counts as missing.
    struct stat status {};
    if (::stat(config.c_str(), &status) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return CodedError::last_io();
}

fs::path mailbox_path(const std::string& db) { return normalize_path(expand_tilde(db)); }

// Reads the named peer's row from the mailbox. A peer whose row carries retired_at is refused as
// peer_retired, so only live peers are published or used as sender.
Result<Peer> current_row(const fs::path& database, const std::string& name) {
    MIVAK_TRY(std::vector<Peer> rows, read_peer_rows(database, {name}));
    if (rows.front().retired_at) return CodedError::code("peer_retired");
    return std::move(rows.front());
}

// A new catalogue for the mailbox of --db with the sender of --as.
Result<Catalog> new_catalog(const cli::Publish& arguments, const std::optional<std::string>& db,
                            const std::optional<std::string>& actor) {
    // Both options are needed only when no catalogue exists yet. After creation,
    // check_fixed_binding holds later runs to the same mailbox and sender.
    if (!db || !actor) return CodedError::code("catalog_publish_requires_db_and_as");
    fs::path database = mailbox_path(*db);
    MIVAK_TRY(Peer sender, current_row(database, *actor));
    Catalog catalog;
    // The device, mailbox and generation identifiers are fresh UUIDs each time a catalogue is
    // created. Recreating a deleted catalogue therefore gives a new identity.
    catalog.device_id = new_uuid_v4();
    catalog.device_name = arguments.device_name;
    catalog.ssh_port = arguments.ssh_port;
    catalog.mailbox_id = new_uuid_v4();
    catalog.generation = new_uuid_v4();
    catalog.database = database.native();
    // The mailbox file's device and inode numbers are recorded at creation. A failure to stat the
    // mailbox aborts creation.
    MIVAK_TRY(catalog.database_stamp, stamp_mailbox_file(database));
    catalog.sender = std::move(sender);
    return catalog;
}

Result<Catalog> existing_or_new_catalog(const fs::path& config, const cli::Publish& arguments,
                                        const std::optional<std::string>& db, const std::optional<std::string>& actor) {
    MIVAK_TRY(bool exists, catalog_exists(config));
    // An existing catalogue is loaded as it stands. The device name and SSH port from the publish
    // arguments take effect only when a new catalogue is built.
    if (exists) return load_catalog(config);
    return new_catalog(arguments, db, actor);
}

// --db and --as, when given, must name the catalogue's own mailbox and sender.
Status check_fixed_binding(const Catalog& catalog, const std::optional<std::string>& db,
                           const std::optional<std::string>& actor) {
    // Both sides go through the same tilde expansion and normalisation used at creation, so
    // "~/mail.db" and its absolute form compare equal.
    if (db && mailbox_path(*db) != fs::path(catalog.database))
        return CodedError::code("catalog_endpoint_binding_mismatch");
    if (actor && *actor != catalog.sender.name) return CodedError::code("catalog_endpoint_binding_mismatch");
    return {};
}

Status check_profile_texts(const cli::Publish& arguments, const Catalog& catalog) {
    // The device name is checked as well, even when it comes from an existing catalogue rather
    // than from these arguments.
    MIVAK_TRY_STATUS(check_catalog_text(arguments.name, catalog_name_limit));
    MIVAK_TRY_STATUS(check_catalog_text(arguments.role, catalog_role_limit));
    return check_catalog_text(catalog.device_name, catalog_name_limit);
}

// Removes every profile with the identifier, keeping the others in order; the number removed.
std::size_t remove_profile(Catalog& catalog, const std::string& profile_id) {
    // std::erase_if returns the number removed. unpublish treats zero as an unknown profile, and
    // publish ignores the count.
    return std::erase_if(catalog.profiles,
                         [&](const Published& published) { return published.profile_id == profile_id; });
}

Status print_published(const Catalog& catalog, const std::string& profile_id) {
    Json line = Json::object();
    line["state"] = "published";
    line["profile_id"] = profile_id;
    line["device_id"] = catalog.device_id;
    line["mailbox_id"] = catalog.mailbox_id;
    line["generation"] = catalog.generation;
    line["sender"] = catalog.sender.name;
    return print_json_line(line);
}

}  // namespace

Status publish(const cli::Publish& arguments, const std::optional<std::string>& db,
               const std::optional<std::string>& actor) {
    const fs::path config = arguments.config;
    // The lock is taken before anything is read. The existence check, the load and the save below
    // therefore form one step against other writers that take the same lock.
    MIVAK_TRY(UniqueFd lock, lock_catalog_config(config));
    // The peer name is checked before any file or mailbox is read, so a bad name fails without
    // side effects.
    MIVAK_TRY_STATUS(check_catalog_peer_name(arguments.peer));
    MIVAK_TRY(Catalog catalog, existing_or_new_catalog(config, arguments, db, actor));
    MIVAK_TRY_STATUS(check_fixed_binding(catalog, db, actor));
    // The peer is looked up in the catalogue's own mailbox path, which may differ in spelling from
    // --db but was checked equal above.
    MIVAK_TRY(Peer peer, current_row(catalog.database, arguments.peer));
    // Without a given identifier a new one is made. With an existing identifier, the old profile
    // is removed and the new one is appended at the end with a fresh binding_id.
    std::string profile_id = arguments.profile_id ? *arguments.profile_id : new_uuid_v4();
    MIVAK_TRY_STATUS(require_canonical_uuid(profile_id));
    MIVAK_TRY_STATUS(check_profile_texts(arguments, catalog));
    remove_profile(catalog, profile_id);
    // The limit is counted after the removal. Replacing a profile in a catalogue already holding
    // 64 succeeds, while adding a 65th new profile is refused.
    if (catalog.profiles.size() >= catalog_profile_limit) return CodedError::code("catalog_too_many_profiles");
    catalog.profiles.push_back(Published{profile_id, arguments.name, arguments.role, new_uuid_v4(), std::move(peer)});
    MIVAK_TRY_STATUS(load_profile_peers(catalog));
    // Nothing is written unless every check above passed, so a refused publish leaves the
    // catalogue file unchanged.
    MIVAK_TRY_STATUS(save_catalog(config, catalog));
    // The lock is released before printing, so writing the output line does not keep other writers
    // waiting.
    lock.reset();
    return print_published(catalog, profile_id);
}

Status unpublish(const cli::Unpublish& arguments) {
    const fs::path config = arguments.config;
    MIVAK_TRY(UniqueFd lock, lock_catalog_config(config));
    MIVAK_TRY(Catalog catalog, load_catalog(config));
    // The identifier is validated only after the catalogue loads, so a missing or malformed
    // catalogue is reported first.
    MIVAK_TRY_STATUS(require_canonical_uuid(arguments.profile_id));
    if (remove_profile(catalog, arguments.profile_id) == 0) return CodedError::code("catalog_unknown_profile");
    MIVAK_TRY_STATUS(save_catalog(config, catalog));
    Json line = Json::object();
    line["state"] = "unpublished";
    line["profile_id"] = arguments.profile_id;
    return print_json_line(line);
}

}  // namespace mivak
