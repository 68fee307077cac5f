// A spawned child's process group, owned through pidfds and ended with a confirmed cleanup.
//
// Calling order: spawn the child as the leader of a new group, own_process_group at once, keep the
// child unreaped until a cleanup has returned (its /proc entry proves the group id was not reused),
// clean up once it exited or at a deadline or cancellation, then reap it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <utility>

#include "error.hpp"
#include "os/unix/unique_fd.hpp"

namespace mivak {

class OwnedProcessGroup {
public:
    OwnedProcessGroup(OwnedProcessGroup&&) noexcept = default;
    OwnedProcessGroup& operator=(OwnedProcessGroup&&) noexcept = default;

    // Poll it to learn that the anchor (the spawned child) has exited; signal the anchor alone with
    // pidfd_signal on it.
    int anchor_pidfd() const { return anchor_pidfd_.get(); }
    std::int32_t anchor_pid() const { return anchor_pid_; }
    std::int32_t group_id() const { return anchor_pid_; }
    std::uint64_t anchor_start_time() const { return anchor_start_time_; }
    // Processes pinned by the sweeps so far, the exited ones included.
    size_t member_count() const { return members_.size(); }

private:
    friend Result<OwnedProcessGroup> own_process_group(std::uint32_t pid);
    friend Result<bool> signal_process_group(OwnedProcessGroup& group, int signal);
    OwnedProcessGroup(std::int32_t pid, std::uint64_t start_time, UniqueFd pidfd)
        : anchor_start_time_(start_time), anchor_pidfd_(std::move(pidfd)), anchor_pid_(pid) {}

    std::map<std::pair<std::int32_t, std::uint64_t>, UniqueFd> members_;  // (pid, start time)
    std::uint64_t anchor_start_time_;
    UniqueFd anchor_pidfd_;
    std::int32_t anchor_pid_;
};

// Takes ownership of the group a just-spawned child leads. Fails with "Child does not own its process
// group" or "Process ownership changed"; a failure leaves no descriptor open and signals nothing.
Result<OwnedProcessGroup> own_process_group(std::uint32_t pid);

// One sweep: pins every process now in the group (same user only), then sends `signal` through its
// pidfd to every pinned member still alive. True when no member was alive.
Result<bool> signal_process_group(OwnedProcessGroup& group, int signal);

// Time after which a cleanup sends SIGKILL instead of SIGTERM, the time after which it fails, and the
// pause between its sweeps.
inline constexpr std::chrono::seconds kCleanupKillAfter{2};
inline constexpr std::chrono::seconds kCleanupLimit{4};
inline constexpr std::chrono::milliseconds kCleanupPause{20};

// One round of a cleanup that started at `started`: sweeps with the signal now due; true when every
// member has exited, "Owned process cleanup did not complete in four seconds" once the limit passed.
Result<bool> cleanup_round(OwnedProcessGroup& group, std::chrono::steady_clock::time_point started);

// SIGTERM, then SIGKILL from 2 s on, every 20 ms until every member has exited; blocks the calling
// thread for at most about four seconds. May run more than once on the same group.
Status cleanup_process_group(OwnedProcessGroup& group);

}  // namespace mivak
