/*
 * SIGINT and SIGTERM are turned into a process-wide stop flag that loops poll.
 * install_stop_signals registers one handler for both and hands back a guard holding the previous
 * dispositions. The guard's destructor restores them and clears the flag, and a move leaves only
 * the new guard active, so a restore happens once. stop_requested also honours the mailbox's
 * interrupt flag.
 */
#include "catalog/stop_flags.hpp"

#include <utility>

#include "interrupt_flag.hpp"

namespace mivak {

namespace {

// The handler does nothing but store to the atomic flag.
void request_stop(int) { stop_flag().store(true); }

}  // namespace

std::atomic<bool>& stop_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

StopSignalGuard::StopSignalGuard(struct sigaction previous_interrupt, struct sigaction previous_termination)
    : previous_interrupt_(previous_interrupt), previous_termination_(previous_termination), active_(true) {}

// The moved-from guard becomes inactive, so its destructor neither restores handlers nor clears
// the flag.
StopSignalGuard::StopSignalGuard(StopSignalGuard&& other) noexcept
    : previous_interrupt_(other.previous_interrupt_),
      previous_termination_(other.previous_termination_),
      active_(std::exchange(other.active_, false)) {}

StopSignalGuard::~StopSignalGuard() {
    if (!active_) return;
    ::sigaction(SIGINT, &previous_interrupt_, nullptr);
    ::sigaction(SIGTERM, &previous_termination_, nullptr);
    // Clearing the flag keeps a stop from this guard's lifetime from stopping work done later.
    stop_flag().store(false);
}

Result<StopSignalGuard> install_stop_signals() {
    // Touching the flag first creates the static before any handler can run, so it is never first
    // created inside a signal handler.
    stop_flag();
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls restart instead of failing with EINTR; the stop is seen at the
    // loop's next test.
    action.sa_flags = SA_RESTART;
    struct sigaction previous_interrupt {}, previous_termination {};
    if (::sigaction(SIGINT, &action, &previous_interrupt) != 0) return CodedError::last_io();
    if (::sigaction(SIGTERM, &action, &previous_termination) != 0) {
        CodedError error = CodedError::last_io();
        ::sigaction(SIGINT, &previous_interrupt, nullptr);
        return error;
    }
    return StopSignalGuard(previous_interrupt, previous_termination);
}

bool stop_requested() { return stop_flag().load() || interrupted_now(); }

}  // namespace mivak
