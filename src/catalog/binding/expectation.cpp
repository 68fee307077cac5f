/*
 * Adapts a catalogue Binding to the mcp BindingExpectation interface and starts the
 * connector-backed MCP endpoint. The expectation shares its connector with the endpoint it guards.
 * It rechecks the connector's route before calls and compares the server's catalogue scope entry
 * with the expected binding.
 */
#include "catalog/binding/expectation.hpp"

#include <nlohmann/json.hpp>

#include "mcp/endpoints.hpp"
#include "mcp/mcp_command.hpp"
#include "mcp/protocol.hpp"

namespace mivak {

std::optional<std::string> CatalogBindingExpectation::precheck_channel() const {
    if (connector_->recheck()) return std::nullopt;
    return "The selected channel binding is unavailable or changed; no mailbox command was sent. Discover the "
           "profile again.";
}

bool CatalogBindingExpectation::matches_server_scope(const nlohmann::ordered_json* meta) const {
    // A missing or non-object meta still goes through binding_matches with null, which returns
    // false.
    if (!meta || !meta->is_object()) return binding_matches(expected_, nullptr);
    auto entry = meta->find(mcp::catalog_scope_name);
    // A handshake without the catalogue scope entry is refused.
    if (entry == meta->end()) return false;
    return binding_matches(expected_, &*entry);
}

void CatalogBindingExpectation::attach_catalog_binding(nlohmann::ordered_json& arguments) const {
    arguments["_catalog_binding"] = catalog_endpoint_json(expected_);
}

std::optional<std::string> serve_connector_endpoint(std::shared_ptr<const mcp::Connector> connector, Binding expected) {
    // The expectation copies `expected` and `connector` here, before both are moved into the
    // endpoint below; swapping these steps would hand it moved-from values.
    auto expectation = std::make_shared<CatalogBindingExpectation>(expected, connector);
    return mcp::serve_mailbox_endpoint(
        std::make_shared<mcp::ConnectorEndpoint>(std::move(expected), std::move(connector), std::move(expectation)));
}

std::optional<std::string> serve_expected_catalog(std::vector<std::string> connector, const std::string& path) {
    auto expected = read_expected_binding(path);
    // A bad expected-binding file stops the process before any connector is built.
    if (!expected) return display(expected.error());
    return serve_connector_endpoint(std::make_shared<mcp::CommandConnector>(std::move(connector)),
                                    std::move(*expected));
}

}  // namespace mivak
