// Running an outside program to completion with both output streams captured, a deadline and
// interruption by the process-wide interrupt flag.
#pragma once

#include <chrono>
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
};

// Runs `program` (looked up on PATH) with `args`, standard input from /dev/null, in an owned process
// group. Ends when the child has exited and both pipes are closed, at the deadline ("command_timed_out")
// or when the interrupt flag is set (Interrupted); the group is always cleaned up and the child reaped
// before it returns. No output limit: callers apply their own. A failing exit status is not an error.
Result<CapturedOutput> run_captured(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::nanoseconds timeout);

// Cleans up the group and reaps the child; when the cleanup fails, kills the anchor and reaps it within
// 2 seconds, and returns the cleanup's error.
Result<ExitStatus> finish_captured_child(OwnedProcessGroup& group, ChildProcess& child);

// Reaps the child if it exits within 2 seconds; otherwise leaves it. Reports nothing.
void reap_within(ChildProcess& child);

}  // namespace mivak
