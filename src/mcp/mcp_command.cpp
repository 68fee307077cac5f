/*
 * Runs one MCP service on a fresh single-threaded runtime until it ends and turns every way it can
 * end into an optional display text. run_mcp_command picks the endpoint from the target variant
 * and hands it to serve_mailbox_endpoint, which builds the server context and spawns serve_mcp on
 * the runtime. The completion handler records either the text of a thrown exception or the
 * service's own outcome, and run() returns once no work is left.
 */
#include "mcp/mcp_command.hpp"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "mcp/endpoints.hpp"
#include "mcp/server.hpp"
#include "paths.hpp"

namespace mivak::mcp {

std::optional<std::string> serve_mailbox_endpoint(std::shared_ptr<MailboxEndpoint> endpoint) {
    std::error_code ec;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Without the path of the running executable nothing is served; the error's message is
    // returned as the failure.
    if (ec) return ec.message();
    // A client that goes away must become a write error, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);

    // The concurrency hint 1 matches the single thread that calls run() below.
    asio::io_context runtime(1);
    ServerContext context{executable.string(), std::move(endpoint), CancelToken(runtime.get_executor()),
                          std::make_shared<TaskTracker>(runtime.get_executor())};
    std::optional<std::string> failure;
    // Stays false if run() returns without the completion handler having run, which is reported as
    // a failure of its own.
    bool finished = false;
    asio::co_spawn(runtime, serve_mcp(context),
                   [&](std::exception_ptr error, std::optional<std::string> outcome) {
                       finished = true;
                       if (error) {
                           try {
                               std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                               failure = e.what();
                           } catch (...) {
                               failure = "the service task failed";
                           }
                       } else {
                           failure = std::move(outcome);
                       }
                   });
    try {
        runtime.run();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    if (!finished) return std::string("the service task ended without a result");
    return failure;
}

std::optional<std::string> run_mcp_command(McpTarget target) {
    if (auto* remote = std::get_if<RemoteTarget>(&target))
        return serve_mailbox_endpoint(std::make_shared<DirectEndpoint>(DirectEndpoint::Remote{std::move(remote->connector)}));
    auto& local = std::get<LocalTarget>(target);
    // A tilde-prefixed path is expanded and normalized, so the endpoint gets the cleaned path
    // rather than the text as given.
    std::string db_path = normalize_path(expand_tilde(local.db_path)).string();
    return serve_mailbox_endpoint(std::make_shared<DirectEndpoint>(DirectEndpoint::Local{db_path, std::move(local.peer)}));
}

}  // namespace mivak::mcp
