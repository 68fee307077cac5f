// The turn lock that queues the writers of one mailbox file behind each other:
// an exclusive flock on a private directory beside the mailbox, waited for on a
// helper thread so that the command thread can notice SIGINT while it waits.
#pragma once

#include <optional>
#include <string>

#include "error.hpp"
#include "os/unix/unique_fd.hpp"

namespace mivak {

// The turn directory of a mailbox: the path as the command chose it, "~" expanded
// and made absolute, followed by "-mivak-turn".
std::string turn_directory(const std::string& db_path);

// Waits at most 5 seconds for the turn lock of the mailbox, in slices of at most
// 25 ms. Returns the locked directory descriptor, nothing when no lock could be
// had (directory unusable, another waiter in this process, deadline passed), or
// Interrupted when interrupt_flag is set while waiting.
Result<std::optional<UniqueFd>> acquire_turn_lock(const std::string& db_path);

}  // namespace mivak
