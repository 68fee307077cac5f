// The endpoints of subsystem MCP: the direct endpoint (local or remote) and the connector
// endpoint that expects a catalogue binding.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "catalog/binding/binding.hpp"
#include "mcp/binding_expectation.hpp"
#include "mcp/connector.hpp"
#include "mcp/endpoint.hpp"

namespace mivak::mcp {

inline constexpr std::string_view scope_refusal_text = "This endpoint does not accept a catalogue scope.";

// The endpoint of plain `mcp`: in local mode the program itself runs each call with a fixed
// database path and peer; in remote mode (`--connect`) each call runs the connector words.
class DirectEndpoint final : public MailboxEndpoint {
public:
    struct Local {
        std::string db_path;  // absolute
        std::string peer;
    };
    struct Remote {
        std::vector<std::string> connector;
    };

    explicit DirectEndpoint(std::variant<Local, Remote> mode) : mode_(std::move(mode)) {}
    std::string instructions() const override;
    std::optional<CatalogueScope> catalogue_scope() const override { return std::nullopt; }
    asio::awaitable<CallAnswer> call(const ServerContext& context, const AcceptedCommand& command,
                                     Arguments arguments, CancelToken request) override;

private:
    std::variant<Local, Remote> mode_;
};

// A remote endpoint that must serve an expected catalogue binding: the expectation checks
// every call and the binding is shown in this server's own handshake.
class ConnectorEndpoint final : public MailboxEndpoint {
public:
    ConnectorEndpoint(Binding expected, std::shared_ptr<const Connector> connector,
                      std::shared_ptr<const BindingExpectation> expectation)
        : expected_(std::move(expected)), connector_(std::move(connector)), expectation_(std::move(expectation)) {}
    std::string instructions() const override;
    std::optional<CatalogueScope> catalogue_scope() const override;
    asio::awaitable<CallAnswer> call(const ServerContext& context, const AcceptedCommand& command,
                                     Arguments arguments, CancelToken request) override;

private:
    Binding expected_;
    std::shared_ptr<const Connector> connector_;
    std::shared_ptr<const BindingExpectation> expectation_;
};

}  // namespace mivak::mcp
