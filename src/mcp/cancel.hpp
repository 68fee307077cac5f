// Cancellation tokens and the task tracker of the MCP server's single-threaded runtime.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace mivak::mcp {

// A cancellation token: copies share one state, cancelled at most once, never reset.
// Used from the runtime's thread only.
class CancelToken {
public:
    explicit CancelToken(const asio::any_io_executor& executor);

    void cancel();
    bool cancelled() const { return state_->cancelled; }
    // Completes once the token is cancelled (at once when it already is).
    asio::awaitable<void> wait() const;

private:
    struct State {
        explicit State(const asio::any_io_executor& executor) : timer(executor) {}
        bool cancelled = false;
        asio::steady_timer timer;
    };
    std::shared_ptr<State> state_;
};

// Counts running tasks; `wait_idle` completes once the count is zero.
class TaskTracker {
public:
    // Held by one task for its whole life.
    class Entry {
    public:
        Entry() = default;
        explicit Entry(std::shared_ptr<TaskTracker> tracker);
        Entry(Entry&& other) noexcept : tracker_(std::move(other.tracker_)) {}
        Entry& operator=(Entry&&) = delete;
        Entry(const Entry&) = delete;
        ~Entry();

    private:
        std::shared_ptr<TaskTracker> tracker_;
    };

    explicit TaskTracker(const asio::any_io_executor& executor) : idle_(executor) {}

    static Entry enter(const std::shared_ptr<TaskTracker>& tracker) { return Entry(tracker); }
    std::size_t running() const { return running_; }
    asio::awaitable<void> wait_idle();

private:
    std::size_t running_ = 0;
    asio::steady_timer idle_;
};

// Sleeps for the duration; completes early (without error) when the operation is cancelled.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace mivak::mcp
