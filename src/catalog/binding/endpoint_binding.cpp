/*
 * Builds a Binding from a directory and checks endpoint identity on both sides of a connection.
 * check_endpoint_binding ties a serving process to its catalogue by comparing the configured
 * database path and peer name, then rebuilds the directory and reduces it with current_binding.
 * check_directory_binding vets a directory received from a pinned device against that device's
 * stored identity, then against the per-profile text and value rules.
 */
#include "catalog/binding/endpoint_binding.hpp"

#include <set>
#include <vector>

#include "catalog/catalog_file.hpp"
#include "catalog/directory.hpp"
#include "catalog/text_rules.hpp"
#include "paths.hpp"

namespace mivak {

namespace {

// The components of a path, without empty and "." components.
std::vector<std::string_view> path_components(std::string_view path) {
    // For example, "/a//./b/" gives {"a", "b"}. ".." is kept as a component and never resolved.
    std::vector<std::string_view> components;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view component = path.substr(0, slash);
        if (!component.empty() && component != ".") components.push_back(component);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return components;
}

// `seen` is shared across a directory's profiles so that a repeated profile_id fails. A profile is
// recorded only after its text checks pass.
Status check_profile(const Profile& profile, std::set<std::string>& seen) {
    MIVAK_TRY_STATUS(require_canonical_uuid(profile.profile_id));
    MIVAK_TRY_STATUS(require_canonical_uuid(profile.binding_id));
    MIVAK_TRY_STATUS(check_catalog_peer_name(profile.peer_name));
    MIVAK_TRY_STATUS(check_catalog_text(profile.display_name, catalog_name_limit));
    MIVAK_TRY_STATUS(check_catalog_text(profile.role, catalog_role_limit));
    MIVAK_TRY_STATUS(check_catalog_peer_name(profile.harness));
    const auto invalid = [] { return CodedError::code("catalog_invalid_profile"); };
    if (!seen.insert(profile.profile_id).second) return invalid();
    if (profile.delivery != "native" && profile.delivery != "pull") return invalid();
    if (profile.binding_state != "current" && profile.binding_state != "retired" && profile.binding_state != "changed")
        return invalid();
    // Only "unknown" is accepted as the runtime status.
    if (profile.runtime_status != "unknown") return invalid();
    return {};
}

}  // namespace

// The schema version is set to 1 whatever the directory holds.
Binding current_binding(const Directory& directory) {
    Binding binding;
    binding.schema_version = 1;
    binding.device_id = directory.device_id;
    binding.mailbox_id = directory.mailbox_id;
    binding.generation = directory.generation;
    binding.sender = directory.sender;
    for (const auto& profile : directory.profiles)
        if (profile.binding_state == "current")
            binding.profiles.push_back(ProfileBinding{profile.profile_id, profile.binding_id, profile.peer_name});
    return binding;
}

// Relative and absolute paths never match, even with equal components: "/a/b" and "a/b" differ.
bool same_path_components(std::string_view a, std::string_view b) {
    bool a_absolute = !a.empty() && a.front() == '/';
    bool b_absolute = !b.empty() && b.front() == '/';
    return a_absolute == b_absolute && path_components(a) == path_components(b);
}

Result<Binding> check_endpoint_binding(const std::string& config, const std::string& database,
                                       const std::string& peer) {
    MIVAK_TRY(Catalog catalog, load_catalog(config));
    // Only the given path is expanded and normalized; catalog.database is compared as stored.
    std::string absolute = normalize_path(expand_tilde(database)).string();
    if (!same_path_components(catalog.database, absolute) || catalog.sender.name != peer)
        return CodedError::code("catalog_endpoint_binding_mismatch");
    // The directory is built only after the identity check passes.
    MIVAK_TRY(Directory directory, build_directory(config));
    return current_binding(directory);
}

Status check_directory_binding(const TrustedDevice& device, const Directory& directory) {
    // The 64-profile cap matches validate_binding's.
    if (directory.schema_version != 1 || directory.device_id != device.device_id ||
        directory.mailbox_id != device.mailbox_id || directory.generation != device.generation ||
        directory.sender != device.sender || directory.profiles.size() > 64)
        return CodedError::code("catalog_endpoint_binding_mismatch");
    MIVAK_TRY_STATUS(check_catalog_text(directory.device_name, catalog_name_limit));
    std::set<std::string> seen;
    for (const auto& profile : directory.profiles) MIVAK_TRY_STATUS(check_profile(profile, seen));
    return {};
}

}  // namespace mivak
