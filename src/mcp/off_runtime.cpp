/*
 * Bridges a blocking function into a coroutine: async_initiate hands the coroutine's completion to
 * an initiation that starts a detached thread, and the thread reports back through Completion. The
 * work guard held by Completion keeps the awaiting executor's runtime from running out of work
 * while the thread runs, and complete posts the handler there, so the coroutine resumes on its own
 * executor with the thread's exception, if any.
 */
#include "mcp/off_runtime.hpp"

#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace mivak::mcp {

namespace {

// The awaiting coroutine's completion, handed back to its executor exactly once.
template <typename Handler>
struct Completion {
    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> runtime;

    explicit Completion(Handler h)
        : handler(std::move(h)), runtime(asio::make_work_guard(asio::get_associated_executor(handler))) {}

    // Posts the handler to the runtime; the runtime's work is released only after that, so its
    // run does not end before the handler is queued.
    static void complete(std::shared_ptr<Completion> completion, std::exception_ptr failure) {
        auto executor = completion->runtime.get_executor();
        auto runtime = std::move(completion->runtime);
        asio::post(executor, [completion = std::move(completion), failure]() mutable {
            std::move(completion->handler)(failure);
        });
        runtime.reset();
    }
};

}  // namespace

asio::awaitable<void> run_off_runtime(std::function<void()> work) {
    auto initiate = [](auto handler, std::function<void()> work) {
        auto completion = std::make_shared<Completion<decltype(handler)>>(std::move(handler));
        try {
            std::thread([completion, work = std::move(work)]() mutable {
                std::exception_ptr failure;
                try {
                    work();
                } catch (...) {
                    failure = std::current_exception();
                }
                // The work and its captures are destroyed on the worker thread before the
                // coroutine is resumed, not later when the completion is freed.
                work = nullptr;
                Completion<decltype(handler)>::complete(std::move(completion), failure);
            }).detach();
        } catch (...) {
            // If the thread cannot be started, the exception goes to the handler, so the awaiting
            // coroutine gets it thrown instead of never resuming.
            Completion<decltype(handler)>::complete(std::move(completion), std::current_exception());
        }
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        std::move(initiate), asio::use_awaitable, std::move(work));
}

}  // namespace mivak::mcp
