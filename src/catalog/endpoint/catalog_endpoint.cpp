/*
 * Implements the catalogue-bound MCP endpoint. Each call first runs decide_catalog_call on a
 * one-thread pool, because that check reads the catalogue and the mailbox and blocks. A refusal or
 * a direct answer is returned at once. A forwarded call runs the local mailbox call with the
 * endpoint's database and peer, and it holds a ForwardedSlot while it runs, so that at most
 * max_forwarded_calls run together.
 */
#include "catalog/endpoint/catalog_endpoint.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "mcp/local_call.hpp"
#include "mcp/protocol.hpp"

namespace mivak {

// The one thread that carries the blocking checks of every call, so that reading the
// catalogue and the mailbox never stalls the server's runtime.
struct CatalogEndpoint::Worker {
    asio::thread_pool pool{1};
};

namespace {

// Counts one forwarded call for as long as it runs.
class ForwardedSlot {
public:
    explicit ForwardedSlot(std::size_t& running) : running_(running) { ++running_; }
    // The slot lives in the coroutine's scope, so the count drops whenever the forwarded call
    // ends, normally or by exception.
    ~ForwardedSlot() { --running_; }
    ForwardedSlot(const ForwardedSlot&) = delete;
    ForwardedSlot& operator=(const ForwardedSlot&) = delete;

private:
    std::size_t& running_;
};

}  // namespace

CatalogEndpoint::CatalogEndpoint(EndpointSettings settings)
    : settings_(std::move(settings)), worker_(std::make_unique<Worker>()) {}

// join waits for any decision still running on the worker, since that decision reads settings_
// through a pointer.
CatalogEndpoint::~CatalogEndpoint() { worker_->pool.join(); }

std::string CatalogEndpoint::instructions() const { return "Mailbox peer: " + settings_.peer + "."; }

std::optional<mcp::CatalogueScope> CatalogEndpoint::catalogue_scope() const {
    return mcp::CatalogueScope{std::string(mcp::catalog_scope_name), catalog_endpoint_json(settings_.binding)};
}

asio::awaitable<mcp::CallAnswer> CatalogEndpoint::call(const mcp::ServerContext& context,
                                                       const mcp::AcceptedCommand& command,
                                                       mcp::Arguments arguments, mcp::CancelToken request) {
    // The lambda holds a pointer to settings_ and its own copies of the command and the caller
    // binding.
    auto decide = [settings = &settings_, command, caller = arguments.catalog_binding]() -> asio::awaitable<CallDecision> {
        co_return decide_catalog_call(*settings, command, caller);
    };
    CallDecision decision = co_await asio::co_spawn(worker_->pool, std::move(decide), asio::use_awaitable);
    if (auto* answer = std::get_if<mcp::ToolResult>(&decision)) co_return std::move(*answer);
    // The limit is checked only after the decision, so a refused call never takes a slot; with 16
    // calls running, the next one gets the busy text.
    if (forwarded_running_ >= max_forwarded_calls) co_return mcp::failure_text(std::string(forwarded_calls_busy_text));
    ForwardedSlot slot(forwarded_running_);
    co_return co_await mcp::spawn_local_call(context, settings_.database, settings_.peer, std::move(arguments.args),
                                             std::move(request));
}

}  // namespace mivak
