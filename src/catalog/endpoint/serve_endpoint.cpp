/*
 * Checks the catalogue binding for the mailbox and peer once, then runs the MCP mailbox server
 * with a catalogue-bound endpoint; a binding error becomes display text.
 */
#include "catalog/endpoint/serve_endpoint.hpp"

#include "catalog/binding/endpoint_binding.hpp"
#include "catalog/endpoint/catalog_endpoint.hpp"
#include "mcp/mcp_command.hpp"
#include "paths.hpp"

namespace mivak {

std::optional<std::string> serve_catalog_endpoint(const std::string& database, const std::string& peer,
                                                  const std::string& config) {
    auto binding = check_endpoint_binding(config, database, peer);
    if (!binding) return display(binding.error());
    // The stored database path has its tilde expanded and is normalised, while the binding check
    // above received it as given.
    EndpointSettings settings{normalize_path(expand_tilde(database)).string(), peer, config, std::move(*binding)};
    return mcp::serve_mailbox_endpoint(std::make_shared<CatalogEndpoint>(std::move(settings)));
}

}  // namespace mivak
