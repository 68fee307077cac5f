/*
 * Relays one tool call to a remote mailbox by starting a connector command in its own process
 * group and acting as an MCP client over its pipes. call_through_connector checks both tokens and
 * the binding precheck, spawns the connector, races the session against both tokens and a
 * 120-second limit, closes the client, then cleans up the group and reaps the child. The sent flag
 * set inside run_connector_session decides whether a failure says the command was never sent or
 * that its outcome is unknown.
 */
#include "mcp/remote_call.hpp"

#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "mcp/child_call.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/off_runtime.hpp"
#include "os/linux/group/async_group.hpp"
#include "os/linux/group/child_process.hpp"
#include "os/linux/group/owned_process_group.hpp"

namespace mivak::mcp {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto session_limit = std::chrono::seconds(120);

// The MCP session over the connector's streams; nothing when no tool result was obtained.
// `sent` turns true just before the tool call is handed to the connection.
asio::awaitable<std::optional<ToolResult>> run_connector_session(McpClient& client, const std::vector<std::string>& args,
                                                                 const BindingExpectation& expectation, bool& sent) {
    auto handshake = co_await client.initialize();
    if (!handshake) co_return std::nullopt;
    auto info = handshake->find("serverInfo");
    // The remote server must report this program's implementation name in serverInfo; any other
    // server ends the session before anything is sent.
    if (info == handshake->end() || !info->is_object() || info->value("name", Json()) != implementation_name)
        co_return std::nullopt;
    auto meta = handshake->find("_meta");
    const Json* scope = meta != handshake->end() && meta->is_object() ? &*meta : nullptr;
    if (!expectation.matches_server_scope(scope)) co_return std::nullopt;

    Json arguments = Json::object();
    arguments["args"] = args;
    expectation.attach_catalog_binding(arguments);
    Json params = Json::object();
    params["name"] = tool_name;
    params["arguments"] = std::move(arguments);
    // Set before the request, so from here on any failure is reported as an unknown outcome rather
    // than as never sent.
    sent = true;
    auto answer = co_await client.request("tools/call", std::move(params));
    if (!answer) co_return std::nullopt;
    auto result = answer->find("result");
    if (result == answer->end()) co_return std::nullopt;
    co_return received_tool_result(*result);
}

}  // namespace

asio::awaitable<ToolResult> call_through_connector(std::vector<std::string> connector, CommandEnvironment environment,
                                                   std::vector<std::string> args, CancelToken request, CancelToken stop,
                                                   std::shared_ptr<const BindingExpectation> expectation) {
    if (request.cancelled() || stop.cancelled()) co_return failure_text("Cancelled before connecting to the mailbox.");
    // The recheck may run outside programs: it must not stall the other calls of the server.
    std::optional<std::string> refusal;
    // The lambda writes refusal by reference, which stays valid because the co_await below waits
    // until the work has returned; it is a named variable as run_off_runtime's header asks.
    std::function<void()> precheck = [&refusal, expectation] { refusal = expectation->precheck_channel(); };
    co_await run_off_runtime(std::move(precheck));
    if (refusal) co_return failure_text(*refusal);
    if (request.cancelled() || stop.cancelled()) co_return failure_text("Cancelled before connecting to the mailbox.");
    if (connector.empty())
        co_return failure_text("Could not start the configured mailbox connector; no command was sent.");
    // The first connector word is the program and the rest are its arguments; the child's standard
    // error goes to the null device.
    std::vector<std::string> connector_args(connector.begin() + 1, connector.end());
    auto child = spawn_in_new_group(
        connector.front(), connector_args,
        SpawnOptions{ChildStream::Pipe, ChildStream::Pipe, ChildStream::Null, std::move(environment)});
    if (!child) co_return failure_text("Could not start the configured mailbox connector; no command was sent.");
    auto group = own_process_group(static_cast<std::uint32_t>(child->pid()));
    if (!group)
        co_return failure_text("Connector cleanup ownership unavailable: " + error_text(group.error()) +
                               "; no command was sent.");

    auto executor = co_await asio::this_coro::executor;
    std::optional<ToolResult> result;
    bool sent = false;
    {
        McpClient client(executor, child->take_stdout(), child->take_stdin());
        // The || operator completes with whichever branch ends first and cancels the others; only
        // the session branch, index 0, carries a result.
        auto raced = co_await (run_connector_session(client, args, *expectation, sent) || request.wait() ||
                               stop.wait() || sleep_for(session_limit));
        if (raced.index() == 0) result = std::get<0>(std::move(raced));
        // The client is closed inside this block, so the connector's pipes are closed before its
        // process group is cleaned up.
        client.close();
    }

    Status cleaned = co_await cleanup_process_group_async(*group);
    // A cleanup or reaping failure is reported even when a tool result arrived, and that result is
    // dropped.
    if (!cleaned)
        co_return failure_text("Connector cleanup failed: " + error_text(cleaned.error()) +
                               ". A write may be saved; inspect sent/show before repeating it. This call was not "
                               "retried.");
    auto status = child->wait();
    if (!status)
        co_return failure_text("Connector reaping failed: " + error_text(status.error()) +
                               ". Inspect saved state before repeating a write.");
    // Example: with cleanup and reaping done, a session cut by the 120-second limit after sent
    // became true yields the unknown-outcome text below, and one cut during the handshake yields
    // the not-sent text.
    if (result) co_return std::move(*result);
    if (!sent)
        co_return failure_text(
            "Remote mailbox connection failed before sending the command. Check the configured endpoint; no "
            "mailbox command was sent.");
    co_return failure_text(
        "Remote mailbox call outcome is unknown. A write may be saved. Inspect sent/show with the saved ID before "
        "repeating a write or any task. This call was not retried.");
}

asio::awaitable<ToolResult> spawn_remote_call(const ServerContext& context, std::vector<std::string> connector,
                                              CommandEnvironment environment, std::vector<std::string> args,
                                              CancelToken request,
                                              std::shared_ptr<const BindingExpectation> expectation) {
    // The call gets the server's stop token as its second cancellation source and runs through
    // run_tracked_task with a fallback failure text.
    co_return co_await run_tracked_task(
        context,
        call_through_connector(std::move(connector), std::move(environment), std::move(args), std::move(request),
                               context.stop, std::move(expectation)),
        "Remote call failed; inspect saved state before repeating a write.");
}

asio::awaitable<ToolResult> connector_task(std::vector<std::string> connector, std::vector<std::string> args,
                                           CancelToken first, CancelToken second) {
    // Passes an empty environment and a NoBindingExpectation; either token stops the call.
    co_return co_await call_through_connector(std::move(connector), {}, std::move(args), std::move(first),
                                              std::move(second), std::make_shared<NoBindingExpectation>());
}

}  // namespace mivak::mcp
