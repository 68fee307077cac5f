// The catalogue's stop request: SIGINT and SIGTERM only set a flag, and every loop of the
// long-running catalogue subcommands tests it between its steps.
#pragma once

#include <atomic>
#include <signal.h>

#include "error.hpp"

namespace mivak {

// The catalogue's process-wide flag; true only while a StopSignalGuard exists and a signal came.
std::atomic<bool>& stop_flag();

// While it lives, SIGINT and SIGTERM set stop_flag; dropping it puts the previous handlers
// back and clears the flag.
class StopSignalGuard {
public:
    StopSignalGuard(const StopSignalGuard&) = delete;
    StopSignalGuard& operator=(const StopSignalGuard&) = delete;
    StopSignalGuard(StopSignalGuard&& other) noexcept;
    StopSignalGuard& operator=(StopSignalGuard&&) = delete;
    ~StopSignalGuard();

private:
    friend Result<StopSignalGuard> install_stop_signals();
    StopSignalGuard(struct sigaction previous_interrupt, struct sigaction previous_termination);

    struct sigaction previous_interrupt_ {};
    struct sigaction previous_termination_ {};
    bool active_ = false;
};

// Registers the handlers, SIGINT first; a failure of either registers neither.
Result<StopSignalGuard> install_stop_signals();

// A stop is requested: stop_flag or the mailbox commands' interrupt flag is set.
bool stop_requested();

}  // namespace mivak
