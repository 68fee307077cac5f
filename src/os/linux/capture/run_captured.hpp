// Running an outside program to completion with both output streams captured, a deadline and
// interruption by the process-wide interrupt flag.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "error.hpp"
#include "os/linux/group/child_process.hpp"
#include "os/linux/group/owned_process_group.hpp"

namespace mivak {

struct CapturedOutput {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
    // The stream wrote more than the limit kept of it.
    bool stdout_truncated = false;
    bool stderr_truncated = false;
};

// How much of each output stream is kept; what follows is still read, and dropped.
struct CaptureLimits {
    std::size_t stream_bytes = std::numeric_limits<std::size_t>::max();
};

// A run's result and whether the child was ever started: a failure with `child_started` false
// (the program not found or not executable, pipes or spawn attributes that could not be made)
// left nothing running.
struct CaptureAttempt {
    bool child_started;
    Result<CapturedOutput> result;
};

// Runs `program` (looked up on PATH) with `args`, standard input from /dev/null, in an owned process
// group. Ends when the child has exited and both pipes are closed, at the deadline ("command_timed_out")
// or when the interrupt flag is set (Interrupted); the group is always cleaned up and the child reaped
// before it returns. No output limit. A failing exit status is not an error.
Result<CapturedOutput> run_captured(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::nanoseconds timeout);

// run_captured with a limit on the output kept, telling whether the child was started.
CaptureAttempt attempt_captured(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::nanoseconds timeout, const CaptureLimits& limits);

// Cleans up the group and reaps the child; when the cleanup fails, kills the anchor and reaps it within
// 2 seconds, and returns the cleanup's error.
Result<ExitStatus> finish_captured_child(OwnedProcessGroup& group, ChildProcess& child);

// Reaps the child if it exits within 2 seconds; otherwise leaves it. Reports nothing.
void reap_within(ChildProcess& child);

}  // namespace mivak
