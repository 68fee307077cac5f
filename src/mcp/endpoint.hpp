// The server context and the mailbox endpoint that every MCP server of the program serves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "cli/mailbox_args.hpp"
#include "mcp/cancel.hpp"
#include "mcp/tool_arguments.hpp"
#include "mcp/tool_result.hpp"

namespace mivak::mcp {

class MailboxEndpoint;

// One per server: shared by request handling and every tool call.
struct ServerContext {
    std::string executable;  // the program's own executable; local calls run it
    std::shared_ptr<MailboxEndpoint> endpoint;
    CancelToken stop;  // cancelled on SIGTERM and when the service has ended
    std::shared_ptr<TaskTracker> tracker;
};

// A tool call that passed the checks: its command path ("inbox", "peer list") and the
// command as the grammar read it.
struct AcceptedCommand {
    std::string path;
    cli::MailboxCommand command;
};

// A scope shown in the handshake's "_meta": its name and value.
using CatalogueScope = std::pair<std::string, Json>;

// Where the server's mailbox is: how the server introduces itself and carries out a call.
class MailboxEndpoint {
public:
    virtual ~MailboxEndpoint() = default;
    // The first part of the server's instructions; the usage tail is appended to it.
    virtual std::string instructions() const = 0;
    virtual std::optional<CatalogueScope> catalogue_scope() const = 0;
    // Carries out an accepted call. Runs on the server's runtime and must not block it.
    virtual asio::awaitable<CallAnswer> call(const ServerContext& context, const AcceptedCommand& command,
                                             Arguments arguments, CancelToken request) = 0;
};

// Runs `work` as a task of its own registered with the server's task tracker: dropping the
// returned operation does not stop it. A task that ends by an exception gives
// `failure_text(task_failed_text)`.
asio::awaitable<ToolResult> run_tracked_task(const ServerContext& context, asio::awaitable<ToolResult> work,
                                             std::string task_failed_text);

}  // namespace mivak::mcp
