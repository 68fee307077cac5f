// The `mcp` command: serving the mailbox as the MCP tool "mivak" over standard streams.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mivak::mcp {

// Where a plain `mcp` server reaches its mailbox, as run_program chose it: the database path
// (--db unchanged, else the default path) and the already checked peer name; or, with
// --connect, the connector words.
struct LocalTarget {
    std::string db_path;
    std::string peer;
};
struct RemoteTarget {
    std::vector<std::string> connector;
};
using McpTarget = std::variant<LocalTarget, RemoteTarget>;

class MailboxEndpoint;

// The common serve of every MCP server of the program (the catalogue-bound endpoint's too): a
// fresh single-threaded runtime, the server context around `endpoint`, and the service on
// standard input and output until it ends. Returns the display text of a failure, or nothing.
std::optional<std::string> serve_mailbox_endpoint(std::shared_ptr<MailboxEndpoint> endpoint);

// Builds the direct endpoint of `target` and serves it until standard input ends or SIGTERM
// arrives, running calls included. (`mcp --catalog` and `mcp --expect-catalog` are served by
// the catalogue's serve_catalog_endpoint and serve_expected_catalog instead.) Returns the
// display text of a failure (run_program prints it after "mivak mcp: " and exits with 2), or
// nothing.
std::optional<std::string> run_mcp_command(McpTarget target);

}  // namespace mivak::mcp
