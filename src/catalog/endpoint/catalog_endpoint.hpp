// The catalogue-bound endpoint: an MCP server's mailbox limited to the peers its catalogue
// publishes, rechecked before every call.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "catalog/endpoint/call_decision.hpp"
#include "mcp/endpoint.hpp"

namespace mivak {

// Forwarded calls of one server that may run at once; a call beyond that is refused.
inline constexpr std::size_t max_forwarded_calls = 16;

inline constexpr std::string_view forwarded_calls_busy_text =
    "Too many mailbox commands of this session are running (at most 16); no mailbox command was sent. Wait "
    "for a running command to finish, then try again.";

class CatalogEndpoint final : public mcp::MailboxEndpoint {
public:
    explicit CatalogEndpoint(EndpointSettings settings);
    ~CatalogEndpoint() override;

    // "Mailbox peer: NAME."
    std::string instructions() const override;
    // "mivakorum/catalog" and the binding shown at start.
    std::optional<mcp::CatalogueScope> catalogue_scope() const override;
    // Decides the call on the worker thread, then answers at once or runs the local call.
    asio::awaitable<mcp::CallAnswer> call(const mcp::ServerContext& context, const mcp::AcceptedCommand& command,
                                          mcp::Arguments arguments, mcp::CancelToken request) override;

private:
    struct Worker;

    EndpointSettings settings_;
    std::unique_ptr<Worker> worker_;
    std::size_t forwarded_running_ = 0;
};

}  // namespace mivak
