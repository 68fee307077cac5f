// The `receive` command: the watch that forwards a remote mailbox's messages into one Codex
// session, and `receive status` and `receive rebind` on its state directory.
#pragma once

#include <optional>
#include <string>

#include "cli/remote_args.hpp"

namespace mivak {

// Runs the parsed command; the text of a failure, which run_program prints after
// "mivak receive: " before exiting with status 2, or nothing on success.
std::optional<std::string> run_receive_command(const cli::Receive& receive);

}  // namespace mivak
