// The watch form of `receive`: claiming the Codex session, running the connector and
// reconnecting after a growing delay until SIGINT or SIGTERM.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "adapters/codex/receive/receive_state.hpp"
#include "error.hpp"
#include "os/unix/unique_fd.hpp"

namespace mivak {

// The delay after a disconnection: 1 s at first, then doubled after every back-off, at most 30 s.
inline constexpr std::chrono::seconds first_retry_delay{1};
inline constexpr std::chrono::seconds longest_retry_delay{30};
constexpr std::chrono::seconds next_retry_delay(std::chrono::seconds delay) {
    return std::min(delay * 2, longest_retry_delay);
}

// Runs the watch of a loaded state whose directory lock `state_lock` holds exclusively; it
// is closed when the watch ends. Success means a stop signal ended it.
Status run_receive_watch(const std::filesystem::path& state_dir, State state, UniqueFd state_lock);

}  // namespace mivak
