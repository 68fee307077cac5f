#include "catalog/binding/expectation.hpp"

#include <nlohmann/json.hpp>

#include "mcp/protocol.hpp"

namespace mivak {

std::optional<std::string> CatalogBindingExpectation::precheck_channel() const {
    if (connector_->recheck()) return std::nullopt;
    return "The selected channel binding is unavailable or changed; no mailbox command was sent. Discover the "
           "profile again.";
}

bool CatalogBindingExpectation::matches_server_scope(const nlohmann::ordered_json* meta) const {
    if (!meta || !meta->is_object()) return binding_matches(expected_, nullptr);
    auto entry = meta->find(mcp::catalog_scope_name);
    if (entry == meta->end()) return false;
    return binding_matches(expected_, &*entry);
}

void CatalogBindingExpectation::attach_catalog_binding(nlohmann::ordered_json& arguments) const {
    arguments["_catalog_binding"] = catalog_endpoint_json(expected_);
}

}  // namespace mivak
