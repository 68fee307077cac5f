#include "catalog/binding/endpoint_binding.hpp"

#include <vector>

#include "catalog/catalog_file.hpp"
#include "catalog/directory.hpp"
#include "paths.hpp"

namespace mivak {

namespace {

// The components of a path, without empty and "." components.
std::vector<std::string_view> path_components(std::string_view path) {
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

}  // namespace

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

bool same_path_components(std::string_view a, std::string_view b) {
    bool a_absolute = !a.empty() && a.front() == '/';
    bool b_absolute = !b.empty() && b.front() == '/';
    return a_absolute == b_absolute && path_components(a) == path_components(b);
}

Result<Binding> check_endpoint_binding(const std::string& config, const std::string& database,
                                       const std::string& peer) {
    MIVAK_TRY(Catalog catalog, load_catalog(config));
    std::string absolute = normalize_path(expand_tilde(database)).string();
    if (!same_path_components(catalog.database, absolute) || catalog.sender.name != peer)
        return CodedError::code("catalog_endpoint_binding_mismatch");
    MIVAK_TRY(Directory directory, build_directory(config));
    return current_binding(directory);
}

}  // namespace mivak
