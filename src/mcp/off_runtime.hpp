// Running a blocking function without stalling the single-threaded runtime.
#pragma once

#include <functional>

#include <asio/awaitable.hpp>

namespace mivak::mcp {

// Runs `work` on a thread of its own and completes on the calling coroutine's executor once it
// has returned (rethrowing what it threw); the runtime serves other tasks meanwhile. The work
// must not touch objects of the runtime. It cannot be cancelled: it is awaited to its end.
// Pass a named function object: g++ 12 destroys a temporary std::function made inside the
// co_await expression before the work has run.
asio::awaitable<void> run_off_runtime(std::function<void()> work);

}  // namespace mivak::mcp
