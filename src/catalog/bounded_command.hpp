// Running one fixed outside program of the catalogue (the SSH client, the route lookup,
// NetworkManager's client, the Tailscale client) under a hard time limit, with capped output
// and its whole process group killed before the call returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"

namespace mivak {

// The most output a run may produce and still succeed.
inline constexpr std::size_t bounded_output_limit = 262144;

// What every outside program of the catalogue gets in its environment on top of this process's:
// the C locale, and a POSIX shell, since ssh runs a proxy command (quoted for such a shell) with
// $SHELL.
extern const std::vector<std::pair<std::string, std::string>> outside_program_environment;

// Runs argv[0] (an absolute path, no shell) with argv[1..], outside_program_environment in its
// environment, standard input and error on the null device, in a new process group. Polls
// every 25 ms for the exit, the deadline and a stop request (stop_requested). The output is
// returned only for exit status 0 with at most bounded_output_limit bytes; a stop gives the
// interrupted error, a program that cannot be started its operating-system error, every other
// outcome "catalog_unreachable" (also a process that left the group and still holds the output
// open one second past the deadline). When it returns, the child has been reaped after its group
// was sent SIGKILL.
Result<std::string> run_bounded_command(const std::vector<std::string>& argv, std::chrono::nanoseconds timeout);

}  // namespace mivak
