/*
 * Implements the two endpoint kinds. DirectEndpoint picks a local child run or a remote connector
 * run from its mode variant. ConnectorEndpoint always runs remotely, with the connector's "mcp"
 * command and environment, and passes its binding expectation along to check the call. Both refuse
 * any call that carries a catalogue binding before starting anything.
 */
#include "mcp/endpoints.hpp"

#include "mcp/local_call.hpp"
#include "mcp/remote_call.hpp"

namespace mivak::mcp {

namespace {

constexpr std::string_view remote_instructions =
    "The remote endpoint fixes the database and mailbox peer. Each tool call connects separately and is sent "
    "once; a lost response may hide a saved write. Inspect saved IDs before repeating work.";

}  // namespace

std::string DirectEndpoint::instructions() const {
    if (const auto* local = std::get_if<Local>(&mode_)) return "Mailbox peer: " + local->peer + ".";
    return std::string(remote_instructions);
}

asio::awaitable<CallAnswer> DirectEndpoint::call(const ServerContext& context, const AcceptedCommand&,
                                                 Arguments arguments, CancelToken request) {
    // The refusal comes before any child is started, so such a call never reaches the mailbox.
    if (arguments.catalog_binding) co_return failure_text(std::string(scope_refusal_text));
    if (const auto* local = std::get_if<Local>(&mode_))
        co_return co_await spawn_local_call(context, local->db_path, local->peer, std::move(arguments.args),
                                            std::move(request));
    // Local was ruled out above, so std::get cannot throw. Remote mode adds no environment and
    // expects that no binding is served.
    co_return co_await spawn_remote_call(context, std::get<Remote>(mode_).connector, {}, std::move(arguments.args),
                                         std::move(request), std::make_shared<NoBindingExpectation>());
}

std::string ConnectorEndpoint::instructions() const {
    std::string names;
    // Joins the peer names with ", ": profiles named a and b give "a, b", and no profiles leave
    // the list empty.
    for (const auto& profile : expected_.profiles) {
        if (!names.empty()) names += ", ";
        names += profile.peer_name;
    }
    return std::string(remote_instructions) + " Selected profiles: " + names + ".";
}

std::optional<CatalogueScope> ConnectorEndpoint::catalogue_scope() const {
    return CatalogueScope{std::string(catalog_scope_name), catalog_endpoint_json(expected_)};
}

asio::awaitable<CallAnswer> ConnectorEndpoint::call(const ServerContext& context, const AcceptedCommand&,
                                                    Arguments arguments, CancelToken request) {
    if (arguments.catalog_binding) co_return failure_text(std::string(scope_refusal_text));
    // The connector is asked for its words on every call rather than once, since the endpoint
    // holds only the connector.
    co_return co_await spawn_remote_call(context, connector_->command("mcp"), connector_->environment(),
                                         std::move(arguments.args), std::move(request), expectation_);
}

}  // namespace mivak::mcp
