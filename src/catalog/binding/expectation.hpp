// The binding expectation of a connector endpoint: the expected binding and the connector's
// route, checked before and during every remote call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/binding/binding.hpp"
#include "mcp/binding_expectation.hpp"
#include "mcp/connector.hpp"

namespace mivak {

class CatalogBindingExpectation final : public mcp::BindingExpectation {
public:
    CatalogBindingExpectation(Binding expected, std::shared_ptr<const mcp::Connector> connector)
        : expected_(std::move(expected)), connector_(std::move(connector)) {}

    // Rechecks the connector's route; any failure gives the refusal text.
    std::optional<std::string> precheck_channel() const override;
    // The remote handshake's "mivakorum/catalog" entry must match the expected binding.
    bool matches_server_scope(const nlohmann::ordered_json* meta) const override;
    // Sets "_catalog_binding" to the expected binding.
    void attach_catalog_binding(nlohmann::ordered_json& arguments) const override;

    const Binding& expected() const { return expected_; }

private:
    Binding expected_;
    std::shared_ptr<const mcp::Connector> connector_;
};

// Serves MCP on the standard streams with an endpoint whose every call goes through
// `connector` to a remote server that must show `expected`. Returns the display text of a
// failure, or nothing.
std::optional<std::string> serve_connector_endpoint(std::shared_ptr<const mcp::Connector> connector, Binding expected);

// `mcp --connect --expect-catalog`: serve_connector_endpoint with the connector words and the
// binding of the expected-binding file at `path`.
std::optional<std::string> serve_expected_catalog(std::vector<std::string> connector, const std::string& path);

}  // namespace mivak
