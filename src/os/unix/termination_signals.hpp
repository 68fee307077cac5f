// Listening for SIGINT and SIGTERM on an asio io_context (async servers only).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/signal_set.hpp>
#include <memory>

#include "error.hpp"

namespace mivak {

// Two listeners: each async_wait on one completes once per delivered signal of its kind. While they
// live, the signals no longer take their default action; each caller decides what a signal means.
struct SignalStreams {
    explicit SignalStreams(const asio::any_io_executor& executor) : interrupts(executor), terminations(executor) {}
    asio::signal_set interrupts;    // SIGINT
    asio::signal_set terminations;  // SIGTERM
};

// Registers SIGINT, then SIGTERM; a failure of either is returned, releasing what was registered.
// (asio signal sets cannot move, hence the pointer.)
Result<std::unique_ptr<SignalStreams>> termination_signals(const asio::any_io_executor& executor);

}  // namespace mivak
