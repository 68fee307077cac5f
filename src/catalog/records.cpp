/*
 * Reads and writes the catalogue's JSON records. Each record has a table of Field entries in
 * member order. read_fields walks a parsed value against that table, as an object in any key order
 * or as an array in table order, and hands each field's index to a per-record lambda that fills
 * the matching member through the typed readers below. read_document parses whole text first,
 * refusing duplicate keys. The catalogue is written back by hand in a fixed indented layout, and
 * the directory is built as a Json object.
 */
#include "catalog/records.hpp"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "json_strict.hpp"
#include "store/record_json.hpp"

namespace mivak {

namespace {

// A field's position in its table is both the index passed to the reader lambda and its slot in
// the array form of the record.
struct Field {
    std::string_view name;
    bool required;
};

CodedError invalid() { return CodedError::code("invalid_json"); }

// The number of array values a record needs: up to and including its last required field.
template <std::size_t N>
std::size_t required_prefix(const std::array<Field, N>& fields) {
    // For catalog_fields the last required field is profiles at index 9, so the prefix is 10 and
    // the array form needs all ten values, optional ssh_port included. For trusted_device_fields
    // the last required field is known_hosts_file at 7, giving 8, so arrays of 8, 9 or 10 values
    // pass.
    std::size_t prefix = 0;
    for (std::size_t i = 0; i < N; ++i)
        if (fields[i].required) prefix = i + 1;
    return prefix;
}

// Walks a record given as an object or as an array of its values; `read` stores the value of
// field number `index`. Fields left out keep the defaults of the record being filled.
template <std::size_t N, typename Read>
Status read_fields(const Json& value, const std::array<Field, N>& fields, Read read) {
    if (value.is_object()) {
        std::array<bool, N> seen{};
        for (const auto& [key, item] : value.items()) {
            // Each key is found by a linear search of at most ten names. An unknown key ends the
            // search at N and is refused.
            std::size_t index = 0;
            while (index < N && fields[index].name != key) ++index;
            // seen also refuses a key that appears twice, which covers values that did not pass
            // through the duplicate-refusing parser.
            if (index == N || seen[index]) return invalid();
            seen[index] = true;
            // Fields are filled in the object's own key order, so no reader lambda may depend on
            // another field having been read first.
            MIVAK_TRY_STATUS(read(index, item));
        }
        // Missing optional keys keep the record's defaults. For example, a catalogue without
        // ssh_port keeps 22, and a trusted device without ssh_address keeps no value.
        for (std::size_t i = 0; i < N; ++i)
            if (fields[i].required && !seen[i]) return invalid();
        return {};
    }
    if (value.is_array()) {
        // The array form fills fields 0 to size-1 in table order. A trusted device given as 8
        // values leaves tailscale_peer_id and ssh_address unset, and 11 values are refused.
        if (value.size() > N || value.size() < required_prefix(fields)) return invalid();
        for (std::size_t i = 0; i < value.size(); ++i) MIVAK_TRY_STATUS(read(i, value[i]));
        return {};
    }
    // Any other JSON type, null included, is refused as a record.
    return invalid();
}

Status read_text(const Json& value, std::string& out) {
    if (!value.is_string()) return invalid();
    out = value.get<std::string>();
    return {};
}

Status read_optional_text(const Json& value, std::optional<std::string>& out) {
    // An explicit null clears the value, while a missing key leaves the default, which is also
    // empty. An empty string is kept as a present value.
    if (value.is_null()) {
        out.reset();
        return {};
    }
    if (!value.is_string()) return invalid();
    out = value.get<std::string>();
    return {};
}

// A JSON integer written without sign, fraction or exponent, within the range of T.
template <typename T>
Status read_unsigned(const Json& value, T& out) {
    if (!value.is_number_unsigned()) return invalid();
    auto number = value.get<std::uint64_t>();
    // The value is checked against T's maximum before narrowing. For the uint8_t schema_version,
    // 255 passes and 256 is refused. For ssh_port, 65535 passes and 65536 is refused.
    if (number > std::numeric_limits<T>::max()) return invalid();
    out = static_cast<T>(number);
    return {};
}

Status read_peer(const Json& value, Peer& out) {
    // Any failure from peer_from_json is reported as invalid_json, like every other shape error.
    auto peer = peer_from_json(value);
    if (!peer) return invalid();
    out = std::move(*peer);
    return {};
}

template <typename T, typename ReadOne>
Status read_list(const Json& value, std::vector<T>& out, ReadOne read_one) {
    if (!value.is_array()) return invalid();
    // The list is cleared first, so it holds only this value's elements. One bad element fails the
    // whole list, leaving the earlier elements already pushed.
    out.clear();
    for (const auto& element : value) {
        MIVAK_TRY(T item, read_one(element));
        out.push_back(std::move(item));
    }
    return {};
}

template <typename T, typename ReadValue>
Result<T> read_document(std::string_view text, ReadValue read_value) {
    // Duplicate keys anywhere in the document fail parsing, and that failure is reported with the
    // same invalid_json code.
    auto value = parse_json_without_duplicates(text);
    if (!value) return invalid();
    return read_value(*value);
}

// The indented writer of the catalogue file.
void append_indent(std::string& out, std::size_t depth) { out.append(2 * depth, ' '); }

// Quoting goes through the JSON library's dump, so escaping matches its output. A string that is
// not valid UTF-8 makes dump throw, which catalog_pretty_text catches.
std::string json_quoted(std::string_view text) { return Json(std::string(text)).dump(); }

// Starts a new line, preceded by a comma unless this is the object's first member. Each object
// needs its own first flag, starting true, so that its first member gets no comma.
void append_member(std::string& out, std::size_t depth, bool& first, std::string_view key, std::string_view value) {
    out += first ? "\n" : ",\n";
    first = false;
    append_indent(out, depth);
    out += json_quoted(key);
    out += ": ";
    out += value;
}

void close_object(std::string& out, std::size_t depth) {
    out += "\n";
    append_indent(out, depth);
    out += "}";
}

// The outer member writes only "{". The inner members use depth+1 with their own first flag, and
// close_object puts "}" back at the outer depth. At depth 1 this gives "database_stamp": { on one
// line, device and inode indented four spaces, and "}" indented two.
void append_db_stamp(std::string& out, std::size_t depth, bool& first, const DbStamp& stamp) {
    append_member(out, depth, first, "database_stamp", "{");
    bool first_inner = true;
    append_member(out, depth + 1, first_inner, "device", std::to_string(stamp.device));
    append_member(out, depth + 1, first_inner, "inode", std::to_string(stamp.inode));
    close_object(out, depth);
}

// Each array element writes its own indent and "{", because it follows the array's newline rather
// than a key.
void append_published(std::string& out, std::size_t depth, const Published& published) {
    append_indent(out, depth);
    out += "{";
    bool first = true;
    append_member(out, depth + 1, first, "profile_id", json_quoted(published.profile_id));
    append_member(out, depth + 1, first, "display_name", json_quoted(published.display_name));
    append_member(out, depth + 1, first, "role", json_quoted(published.role));
    append_member(out, depth + 1, first, "binding_id", json_quoted(published.binding_id));
    write_peer_pretty(out, depth + 1, false, "peer", published.peer);
    close_object(out, depth);
}

void append_profiles(std::string& out, std::size_t depth, const std::vector<Published>& profiles) {
    // The comma is written unconditionally because profiles always follows sender in the
    // catalogue. An empty list stays on the key's line as "[]".
    out += ",\n";
    append_indent(out, depth);
    out += "\"profiles\": [";
    if (profiles.empty()) {
        out += "]";
        return;
    }
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        append_published(out, depth + 1, profiles[i]);
    }
    out += "\n";
    append_indent(out, depth);
    out += "]";
}

// Each table follows its struct's member order and its reader's switch cases. Reordering a table
// changes both the array form and which member each index fills, so all three must move together.
constexpr std::array<Field, 10> catalog_fields = {{{"schema_version", true},
                                                   {"device_id", true},
                                                   {"device_name", true},
                                                   {"ssh_port", false},
                                                   {"mailbox_id", true},
                                                   {"generation", true},
                                                   {"database", true},
                                                   {"database_stamp", true},
                                                   {"sender", true},
                                                   {"profiles", true}}};
constexpr std::array<Field, 5> published_fields = {
    {{"profile_id", true}, {"display_name", true}, {"role", true}, {"binding_id", true}, {"peer", true}}};
// Both stamp fields are required, so its array form is exactly two values, device then inode.
constexpr std::array<Field, 2> db_stamp_fields = {{{"device", true}, {"inode", true}}};
constexpr std::array<Field, 7> directory_fields = {{{"schema_version", true},
                                                     {"device_id", true},
                                                     {"device_name", true},
                                                     {"mailbox_id", true},
                                                     {"generation", true},
                                                     {"sender", true},
                                                     {"profiles", true}}};
constexpr std::array<Field, 9> profile_fields = {{{"profile_id", true},
                                                  {"display_name", true},
                                                  {"role", true},
                                                  {"binding_id", true},
                                                  {"peer_name", true},
                                                  {"harness", true},
                                                  {"delivery", true},
                                                  {"binding_state", true},
                                                  {"runtime_status", true}}};
constexpr std::array<Field, 2> trust_fields = {{{"schema_version", true}, {"devices", true}}};
// Here ssh_port sits between required fields, so the array form must carry it even though an
// object may omit it. Only tailscale_peer_id and ssh_address may be dropped from the end.
constexpr std::array<Field, 10> trusted_device_fields = {{{"device_id", true},
                                                          {"mailbox_id", true},
                                                          {"generation", true},
                                                          {"sender", true},
                                                          {"ssh_user", true},
                                                          {"ssh_port", false},
                                                          {"identity_file", true},
                                                          {"known_hosts_file", true},
                                                          {"tailscale_peer_id", false},
                                                          {"ssh_address", false}}};

}  // namespace

Result<DbStamp> read_db_stamp(const Json& value) {
    DbStamp stamp;
    MIVAK_TRY_STATUS(read_fields(value, db_stamp_fields, [&](std::size_t index, const Json& item) {
        // Index 0 is device and index 1 is inode, following db_stamp_fields.
        return read_unsigned(item, index == 0 ? stamp.device : stamp.inode);
    }));
    return stamp;
}

Result<Published> read_published(const Json& value) {
    Published published;
    MIVAK_TRY_STATUS(read_fields(value, published_fields, [&](std::size_t index, const Json& item) -> Status {
        switch (index) {
            case 0: return read_text(item, published.profile_id);
            case 1: return read_text(item, published.display_name);
            case 2: return read_text(item, published.role);
            case 3: return read_text(item, published.binding_id);
            // The default case is index 4, the peer, which is the only other index
            // published_fields allows.
            default: return read_peer(item, published.peer);
        }
    }));
    return published;
}

Result<Catalog> read_catalog(const Json& value) {
    Catalog catalog;
    MIVAK_TRY_STATUS(read_fields(value, catalog_fields, [&](std::size_t index, const Json& item) -> Status {
        switch (index) {
            case 0: return read_unsigned(item, catalog.schema_version);
            case 1: return read_text(item, catalog.device_id);
            case 2: return read_text(item, catalog.device_name);
            // Read as uint16_t, so a port above 65535 is refused. Port 0 passes this shape check.
            case 3: return read_unsigned(item, catalog.ssh_port);
            case 4: return read_text(item, catalog.mailbox_id);
            case 5: return read_text(item, catalog.generation);
            case 6: return read_text(item, catalog.database);
            case 7: {
                // The stamp is itself a record, so it too may be given as an object or as a
                // two-value array.
                MIVAK_TRY(catalog.database_stamp, read_db_stamp(item));
                return {};
            }
            case 8: return read_peer(item, catalog.sender);
            // The default case is index 9, profiles. Each element is read by read_published, so an
            // element may also use the array form.
            default: return read_list(item, catalog.profiles, read_published);
        }
    }));
    return catalog;
}

Result<Profile> read_profile(const Json& value) {
    Profile profile;
    // The pointer table is in profile_fields order and every profile field is text, so index i
    // fills the i-th member directly. runtime_status is required here despite its default.
    std::string* texts[] = {&profile.profile_id, &profile.display_name, &profile.role,
                            &profile.binding_id, &profile.peer_name,    &profile.harness,
                            &profile.delivery,   &profile.binding_state, &profile.runtime_status};
    MIVAK_TRY_STATUS(read_fields(value, profile_fields,
                                 [&](std::size_t index, const Json& item) { return read_text(item, *texts[index]); }));
    return profile;
}

Result<Directory> read_directory(const Json& value) {
    Directory directory;
    MIVAK_TRY_STATUS(read_fields(value, directory_fields, [&](std::size_t index, const Json& item) -> Status {
        switch (index) {
            case 0: return read_unsigned(item, directory.schema_version);
            case 1: return read_text(item, directory.device_id);
            case 2: return read_text(item, directory.device_name);
            case 3: return read_text(item, directory.mailbox_id);
            case 4: return read_text(item, directory.generation);
            // The directory's sender is a plain name string, unlike the catalogue's full peer row.
            case 5: return read_text(item, directory.sender);
            default: return read_list(item, directory.profiles, read_profile);
        }
    }));
    return directory;
}

Result<TrustedDevice> read_trusted_device(const Json& value) {
    TrustedDevice device;
    MIVAK_TRY_STATUS(read_fields(value, trusted_device_fields, [&](std::size_t index, const Json& item) -> Status {
        switch (index) {
            case 0: return read_text(item, device.device_id);
            case 1: return read_text(item, device.mailbox_id);
            case 2: return read_text(item, device.generation);
            case 3: return read_text(item, device.sender);
            case 4: return read_text(item, device.ssh_user);
            case 5: return read_unsigned(item, device.ssh_port);
            case 6: return read_text(item, device.identity_file);
            case 7: return read_text(item, device.known_hosts_file);
            // Indices 8 and 9 accept null as well as a string, so an exported file may write them
            // as null explicitly.
            case 8: return read_optional_text(item, device.tailscale_peer_id);
            default: return read_optional_text(item, device.ssh_address);
        }
    }));
    return device;
}

Result<Trust> read_trust(const Json& value) {
    Trust trust;
    MIVAK_TRY_STATUS(read_fields(value, trust_fields, [&](std::size_t index, const Json& item) -> Status {
        // Index 1 is devices. The only other index trust_fields allows is schema_version at 0.
        if (index == 0) return read_unsigned(item, trust.schema_version);
        return read_list(item, trust.devices, read_trusted_device);
    }));
    return trust;
}

// read_document parses the text and then applies the record reader to the whole value.
Result<Catalog> read_catalog_json(std::string_view text) { return read_document<Catalog>(text, read_catalog); }

Result<Directory> read_directory_json(std::string_view text) {
    return read_document<Directory>(text, read_directory);
}

Result<Trust> read_trust_json(std::string_view text) { return read_document<Trust>(text, read_trust); }

Result<std::string> catalog_pretty_text(const Catalog& catalog) {
    std::string out = "{";
    bool first = true;
    try {
        // Every member is written in catalog_fields order, and ssh_port is written even when it is
        // 22, so a saved file carries all ten keys.
        append_member(out, 1, first, "schema_version", std::to_string(catalog.schema_version));
        append_member(out, 1, first, "device_id", json_quoted(catalog.device_id));
        append_member(out, 1, first, "device_name", json_quoted(catalog.device_name));
        append_member(out, 1, first, "ssh_port", std::to_string(catalog.ssh_port));
        append_member(out, 1, first, "mailbox_id", json_quoted(catalog.mailbox_id));
        append_member(out, 1, first, "generation", json_quoted(catalog.generation));
        append_member(out, 1, first, "database", json_quoted(catalog.database));
        append_db_stamp(out, 1, first, catalog.database_stamp);
        write_peer_pretty(out, 1, false, "sender", catalog.sender);
        // The try block covers only the appends, because json_quoted's dump is the part that can
        // throw. Any partial output is discarded with the error.
        append_profiles(out, 1, catalog.profiles);
    } catch (const nlohmann::json::exception&) {
        // A text that is not valid UTF-8 cannot be written.
        return invalid();
    }
    close_object(out, 0);
    return out;
}

Json directory_json(const Directory& directory) {
    Json profiles = Json::array();
    // Each profile becomes an object with all nine keys, runtime_status included, matching what
    // read_profile requires.
    for (const auto& profile : directory.profiles) {
        Json object = Json::object();
        object["profile_id"] = profile.profile_id;
        object["display_name"] = profile.display_name;
        object["role"] = profile.role;
        object["binding_id"] = profile.binding_id;
        object["peer_name"] = profile.peer_name;
        object["harness"] = profile.harness;
        object["delivery"] = profile.delivery;
        object["binding_state"] = profile.binding_state;
        object["runtime_status"] = profile.runtime_status;
        profiles.push_back(std::move(object));
    }
    Json object = Json::object();
    // schema_version is stored as a JSON number from its uint8_t value.
    object["schema_version"] = directory.schema_version;
    object["device_id"] = directory.device_id;
    object["device_name"] = directory.device_name;
    object["mailbox_id"] = directory.mailbox_id;
    object["generation"] = directory.generation;
    object["sender"] = directory.sender;
    // profiles is moved in last, after every scalar key has been set.
    object["profiles"] = std::move(profiles);
    return object;
}

}  // namespace mivak
