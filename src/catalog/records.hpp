// The catalogue's JSON records: the private catalogue of a publishing device, the directory it
// exports, and the trust file of a device that reaches others.
//
// The readers check shape only (keys, JSON types, number ranges); the loader of each record
// applies the rules on values. Every reader refuses a key outside the record's list, a
// repeated key, an integer with a sign, fraction or exponent or out of range, and nesting
// deeper than 127 levels; a record may also be given as an array of its values in key order,
// where only optional values at the end may be left off. A refusal is "invalid_json" and
// never says which rule was broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json_types.hpp"
#include "store/records.hpp"

namespace mivak {

// The most profiles one catalogue holds.
inline constexpr std::size_t catalog_profile_limit = 64;

// The identity of the mailbox file: st_dev and st_ino of the file itself.
struct DbStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const DbStamp&) const = default;
};

// One published profile of a catalogue.
struct Published {
    std::string profile_id;
    std::string display_name;
    std::string role;
    std::string binding_id;  // new for every publication of the profile
    Peer peer;               // the peer's mailbox row as it stood at publication

    bool operator==(const Published&) const = default;
};

// The private catalogue of a publishing device.
struct Catalog {
    std::uint8_t schema_version = 1;
    std::string device_id;
    std::string device_name;
    std::uint16_t ssh_port = 22;
    std::string mailbox_id;
    std::string generation;
    std::string database;  // absolute path of the mailbox file
    DbStamp database_stamp;
    Peer sender;  // acts for every remote caller; its row as it stood when recorded
    std::vector<Published> profiles;

    bool operator==(const Catalog&) const = default;
};

// One exported profile: the published peer as it was published, and whether its mailbox row
// is still that peer ("current", "changed" or "retired").
struct Profile {
    std::string profile_id;
    std::string display_name;
    std::string role;
    std::string binding_id;
    std::string peer_name;
    std::string harness;
    std::string delivery;  // "native" or "pull"
    std::string binding_state;
    std::string runtime_status = "unknown";

    bool operator==(const Profile&) const = default;
};

// What a publishing device exports to other devices.
struct Directory {
    std::uint8_t schema_version = 1;
    std::string device_id;
    std::string device_name;
    std::string mailbox_id;
    std::string generation;
    std::string sender;  // the sender peer's name
    std::vector<Profile> profiles;

    bool operator==(const Directory&) const = default;
};

// One device the user pinned in the trust file.
struct TrustedDevice {
    std::string device_id;
    std::string mailbox_id;
    std::string generation;
    std::string sender;
    std::string ssh_user;
    std::uint16_t ssh_port = 22;
    std::string identity_file;
    std::string known_hosts_file;
    std::optional<std::string> tailscale_peer_id;
    std::optional<std::string> ssh_address;

    bool operator==(const TrustedDevice&) const = default;
};

// The trust file, written by the user only.
struct Trust {
    std::uint8_t schema_version = 1;
    std::vector<TrustedDevice> devices;

    bool operator==(const Trust&) const = default;
};

// Whole documents: one JSON value with nothing but white space around it.
Result<Catalog> read_catalog_json(std::string_view text);
Result<Directory> read_directory_json(std::string_view text);
Result<Trust> read_trust_json(std::string_view text);

// The records inside them, from parsed values.
Result<Catalog> read_catalog(const Json& value);
Result<Published> read_published(const Json& value);
Result<DbStamp> read_db_stamp(const Json& value);
Result<Directory> read_directory(const Json& value);
Result<Profile> read_profile(const Json& value);
Result<Trust> read_trust(const Json& value);
Result<TrustedDevice> read_trusted_device(const Json& value);

// The catalogue file's text: two spaces per level, one key per line, ": " between key and
// value, an empty array as "[]", no newline after the closing brace. "invalid_json" when a
// text is not valid UTF-8.
Result<std::string> catalog_pretty_text(const Catalog& catalog);

// The directory as a JSON object, keys in record order.
Json directory_json(const Directory& directory);

}  // namespace mivak
