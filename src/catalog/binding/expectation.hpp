// The binding expectation of a connector endpoint: the expected binding and the connector's
// route, checked before and during every remote call.
#pragma once

#include <memory>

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

}  // namespace mivak
