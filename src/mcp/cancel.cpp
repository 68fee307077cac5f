/*
 * Coroutine cancellation helpers built on Asio steady timers: a token whose wait finishes once
 * cancel() runs, a counter of running tasks whose wait_idle returns when the count reaches zero,
 * and a plain sleep.
 */
#include "mcp/cancel.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace mivak::mcp {

namespace {
constexpr auto never = asio::steady_timer::time_point::max();
constexpr auto waiting = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

CancelToken::CancelToken(const asio::any_io_executor& executor)
    : state_(std::make_shared<State>(executor)) {
    // The timer never expires on its own, so only cancel() wakes the waiters.
    state_->timer.expires_at(never);
}

void CancelToken::cancel() {
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->timer.cancel();
}

asio::awaitable<void> CancelToken::wait() const {
    // This copy of the shared state keeps the timer alive even if the token is destroyed while
    // waiting.
    auto state = state_;
    while (!state->cancelled) {
        co_await state->timer.async_wait(waiting);
        // Woken by cancel(), or by the cancellation of this wait itself (a lost race).
        if (!state->cancelled) {
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) co_return;
        }
    }
}

TaskTracker::Entry::Entry(std::shared_ptr<TaskTracker> tracker) : tracker_(std::move(tracker)) {
    ++tracker_->running_;
}

TaskTracker::Entry::~Entry() {
    if (!tracker_) return;
    // The last entry to finish cancels the idle timer to wake wait_idle; an entry without a
    // tracker does nothing.
    if (--tracker_->running_ == 0) tracker_->idle_.cancel();
}

asio::awaitable<void> TaskTracker::wait_idle() {
    while (running_ > 0) {
        idle_.expires_at(never);
        co_await idle_.async_wait(waiting);
    }
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(waiting);
}

}  // namespace mivak::mcp
