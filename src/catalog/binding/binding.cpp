/*
 * Reads, writes, validates and compares catalogue bindings in JSON. read_record accepts either an
 * object or a positional array and hands each field, by its index, to a per-record lambda that
 * stores the value through assign. Parsing checks only shape and types. validate_binding applies
 * the value rules afterwards, and binding_matches and read_expected_binding chain both steps.
 * catalog_endpoint_json writes the object form back with its keys in field order.
 */
#include "catalog/binding/binding.hpp"

#include <array>
#include <optional>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/private_file.hpp"
#include "catalog/text_rules.hpp"
#include "json_reading.hpp"
#include "json_strict.hpp"

namespace mivak {

namespace {

using Json = nlohmann::ordered_json;

// A name's position here is both its case number in binding_from_value's read lambda and its place
// in the array form, so reordering the names changes both.
constexpr std::array<std::string_view, 6> binding_fields = {
    "schema_version", "device_id", "mailbox_id", "generation", "sender", "profiles"};
// Indices: profile_id 0, binding_id 1, peer_name 2, matching the cases in
// profile_binding_from_value.
constexpr std::array<std::string_view, 3> profile_fields = {"profile_id", "binding_id", "peer_name"};

// Builds the list for the unknown-field message; for profile_fields it gives "`profile_id`,
// `binding_id`, `peer_name`".
template <std::size_t N>
std::string expected_names(const std::array<std::string_view, N>& names) {
    std::string text;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) text += ", ";
        text += "`" + std::string(names[i]) + "`";
    }
    return text;
}

// Accepts only unsigned integers 0..255. An unsigned 300 or a negative -1 fails with "invalid
// value: integer `300`, expected u8" (or `-1`), while a float, string or other type gets the type
// error.
Result<std::uint8_t> read_version(const Json& value) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 255)
        return static_cast<std::uint8_t>(value.get<std::uint64_t>());
    if (value.is_number_integer() && !value.is_number_unsigned())
        return json_reading_failure("invalid value: integer `" + value.dump() + "`, expected u8");
    if (value.is_number_unsigned())
        return json_reading_failure("invalid value: integer `" + value.dump() + "`, expected u8");
    return json_invalid_type(value, "u8");
}

// Walks the members of an object record, refusing unknown and repeated names; `read`
// stores the value of field number `index`.
template <std::size_t N, typename Read>
Status read_members(const Json& object, const std::array<std::string_view, N>& fields, Read read) {
    // Member order in the object is free; seen catches a repeat during the walk and an absence
    // afterwards.
    std::array<bool, N> seen{};
    for (const auto& [name, value] : object.items()) {
        // N stands for "no such field", since valid indices are 0..N-1.
        std::size_t index = N;
        for (std::size_t i = 0; i < N; ++i)
            if (fields[i] == name) index = i;
        if (index == N)
            return json_reading_failure("unknown field `" + name + "`, expected one of " + expected_names(fields));
        if (seen[index]) return json_reading_failure("duplicate field `" + name + "`");
        seen[index] = true;
        // The first member that fails to read ends the walk with its error.
        MIVAK_TRY_STATUS(read(index, value));
    }
    for (std::size_t i = 0; i < N; ++i)
        if (!seen[i]) return json_reading_failure("missing field `" + std::string(fields[i]) + "`");
    return {};
}

// An object is read by name, an array by position, and it must have exactly N elements. A
// five-element array for Binding fails with "invalid length 5, expected struct Binding with 6
// elements". The array form needs no duplicate check, since each position is read once.
template <std::size_t N, typename Read>
Status read_record(const Json& value, const std::array<std::string_view, N>& fields,
                   std::string_view record_name, Read read) {
    if (value.is_object()) return read_members(value, fields, read);
    if (value.is_array()) {
        if (value.size() != N)
            return json_reading_failure("invalid length " + std::to_string(value.size()) + ", expected struct " +
                                   std::string(record_name) + " with " + std::to_string(N) + " elements");
        for (std::size_t i = 0; i < N; ++i) MIVAK_TRY_STATUS(read(i, value[i]));
        return {};
    }
    return json_invalid_type(value, "struct " + std::string(record_name));
}

// The field is left untouched when the read failed.
template <typename T>
Status assign(Result<T> read, T& field) {
    if (!read) return std::move(read).error();
    field = std::move(*read);
    return {};
}

}  // namespace

// ordered_json keeps insertion order, so the keys come out in binding_fields order, the same names
// binding_from_value requires.
Json catalog_endpoint_json(const Binding& binding) {
    Json profiles = Json::array();
    for (const auto& profile : binding.profiles)
        profiles.push_back(Json{{"profile_id", profile.profile_id},
                                {"binding_id", profile.binding_id},
                                {"peer_name", profile.peer_name}});
    Json object = Json::object();
    object["schema_version"] = binding.schema_version;
    object["device_id"] = binding.device_id;
    object["mailbox_id"] = binding.mailbox_id;
    object["generation"] = binding.generation;
    object["sender"] = binding.sender;
    object["profiles"] = std::move(profiles);
    return object;
}

Result<ProfileBinding> profile_binding_from_value(const Json& value) {
    ProfileBinding profile;
    // The default case is index 2, the only other index read_record passes for the three profile
    // fields.
    auto read = [&](std::size_t index, const Json& field) -> Status {
        switch (index) {
            case 0: return assign(read_json_text(field), profile.profile_id);
            case 1: return assign(read_json_text(field), profile.binding_id);
            default: return assign(read_json_text(field), profile.peer_name);
        }
    };
    MIVAK_TRY_STATUS(read_record(value, profile_fields, "ProfileBinding", read));
    return profile;
}

Result<Binding> binding_from_value(const Json& value) {
    Binding binding;
    // Each element may itself be in object or array form. The first bad element fails the whole
    // binding, and profiles keep their array order.
    auto read_profiles = [&](const Json& field) -> Status {
        if (!field.is_array()) return json_invalid_type(field, "a sequence");
        for (const auto& element : field) {
            MIVAK_TRY(ProfileBinding profile, profile_binding_from_value(element));
            binding.profiles.push_back(std::move(profile));
        }
        return {};
    };
    auto read = [&](std::size_t index, const Json& field) -> Status {
        switch (index) {
            case 0: return assign(read_version(field), binding.schema_version);
            case 1: return assign(read_json_text(field), binding.device_id);
            case 2: return assign(read_json_text(field), binding.mailbox_id);
            case 3: return assign(read_json_text(field), binding.generation);
            case 4: return assign(read_json_text(field), binding.sender);
            // Index 5, the profiles.
            default: return read_profiles(field);
        }
    };
    MIVAK_TRY_STATUS(read_record(value, binding_fields, "Binding", read));
    return binding;
}

Status validate_binding(const Binding& binding) {
    // Checks run in order (version and count, identifiers, sender, then each profile), and the
    // first failure is returned.
    if (binding.schema_version != 1 || binding.profiles.size() > 64) return CodedError::code("catalog_invalid_binding");
    MIVAK_TRY_STATUS(require_canonical_uuid(binding.device_id));
    MIVAK_TRY_STATUS(require_canonical_uuid(binding.mailbox_id));
    MIVAK_TRY_STATUS(require_canonical_uuid(binding.generation));
    MIVAK_TRY_STATUS(check_catalog_peer_name(binding.sender));
    // Only the profile_id must be unique; two profiles sharing a binding_id or peer_name pass.
    std::set<std::string> seen;
    for (const auto& profile : binding.profiles) {
        MIVAK_TRY_STATUS(require_canonical_uuid(profile.profile_id));
        MIVAK_TRY_STATUS(require_canonical_uuid(profile.binding_id));
        MIVAK_TRY_STATUS(check_catalog_peer_name(profile.peer_name));
        if (!seen.insert(profile.profile_id).second) return CodedError::code("catalog_duplicate_profile");
    }
    return {};
}

// Order and repeats do not matter, and an empty `wanted` is contained in any list.
bool profile_bindings_contained(const std::vector<ProfileBinding>& wanted, const std::vector<ProfileBinding>& offered) {
    for (const auto& profile : wanted) {
        bool found = false;
        // The defaulted == compares all three fields, so a changed binding_id or peer_name counts
        // as not offered.
        for (const auto& candidate : offered) found = found || candidate == profile;
        if (!found) return false;
    }
    return true;
}

// The offered binding must parse and pass validate_binding. Its identity fields must then equal
// the expected ones exactly, and its profiles must include every expected profile.
bool binding_matches(const Binding& expected, const Json* presented) {
    if (!presented) return false;
    auto read = binding_from_value(*presented);
    if (!read || !validate_binding(*read)) return false;
    const Binding& offered = *read;
    return offered.schema_version == expected.schema_version && offered.device_id == expected.device_id &&
           offered.mailbox_id == expected.mailbox_id && offered.generation == expected.generation &&
           offered.sender == expected.sender && profile_bindings_contained(expected.profiles, offered.profiles);
}

// Read and shape errors both collapse into "invalid_json", dropping the reader's text, while
// validation errors keep their own codes. An empty profile list passes validate_binding but is
// refused here.
Result<Binding> read_expected_binding(const std::string& path) {
    MIVAK_TRY(UniqueFd file, open_private_file(path));
    MIVAK_TRY(std::string text, read_private_file(std::move(file)));
    auto value = parse_json_without_duplicates(text);
    if (!value) return CodedError::code("invalid_json");
    auto binding = binding_from_value(*value);
    if (!binding) return CodedError::code("invalid_json");
    MIVAK_TRY_STATUS(validate_binding(*binding));
    if (binding->profiles.empty()) return CodedError::code("catalog_invalid_binding");
    return std::move(*binding);
}

}  // namespace mivak
