/*
 * Runs a piece of tool work as its own coroutine, registered with the context's task tracker, and
 * waits for its result. The outcome and the tracker entry are shared with the completion handler.
 * Both therefore live until the work finishes, even if the waiting coroutine is gone first.
 */
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "mcp/endpoint.hpp"

namespace mivak::mcp {

namespace {

struct TaskOutcome {
    explicit TaskOutcome(const asio::any_io_executor& executor) : done(executor) {}
    std::optional<ToolResult> result;
    CancelToken done;
};

}  // namespace

asio::awaitable<ToolResult> run_tracked_task(const ServerContext& context, asio::awaitable<ToolResult> work,
                                             std::string task_failed_text) {
    auto executor = co_await asio::this_coro::executor;
    auto outcome = std::make_shared<TaskOutcome>(executor);
    auto entry = std::make_shared<TaskTracker::Entry>(TaskTracker::enter(context.tracker));
    asio::co_spawn(executor, std::move(work),
                   [outcome, entry](std::exception_ptr failure, ToolResult result) mutable {
                       // The result is stored before done is cancelled, so the waiter wakes to a
                       // filled result. A thrown exception leaves it empty and produces
                       // task_failed_text.
                       if (!failure) outcome->result = std::move(result);
                       outcome->done.cancel();
                       // Releasing the entry here ends the task's registration with the tracker
                       // only once the work has finished.
                       entry.reset();
                   });
    co_await outcome->done.wait();
    if (!outcome->result) co_return failure_text(std::move(task_failed_text));
    co_return std::move(*outcome->result);
}

}  // namespace mivak::mcp
