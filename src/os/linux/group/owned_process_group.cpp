#include "os/linux/group/owned_process_group.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "os/linux/group/pidfd.hpp"
#include "os/linux/group/process_stat.hpp"
#include "os/unix/proc_fields.hpp"
#include "text.hpp"

namespace mivak {

namespace {

using Clock = std::chrono::steady_clock;

Status check_anchor(const OwnedProcessGroup& group) {
    MIVAK_TRY(ProcessStat stat, read_process_stat(group.anchor_pid()));
    if (stat.process_group != group.group_id() || stat.start_time != group.anchor_start_time())
        return CodedError::io_message("Process group anchor changed; cleanup not confirmed");
    return {};
}

bool is_gone(int errno_value) { return errno_value == ENOENT || errno_value == ESRCH; }

// The owner of /proc/PID itself, not following a link; nothing when the process is gone.
Result<std::optional<uid_t>> proc_entry_owner(std::int32_t pid) {
    struct stat status;
    std::string path = "/proc/" + std::to_string(pid);
    if (::lstat(path.c_str(), &status) == 0) return std::optional<uid_t>(status.st_uid);
    if (is_gone(errno)) return std::optional<uid_t>();
    return CodedError::last_io();
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The pids listed in /proc, in listing order.
Result<std::vector<std::int32_t>> list_proc_pids() {
    std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc"));
    if (!dir) return CodedError::last_io();
    std::vector<std::int32_t> pids;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return CodedError::last_io();
            return pids;
        }
        std::string_view name(entry->d_name);
        if (!is_valid_utf8(name)) continue;
        if (auto pid = decimal_value<std::int32_t>(name)) pids.push_back(*pid);
    }
}

// True when the kernel tells at once that `pid` belongs to another group. A sweep meets every
// process of the machine and nearly all of them are not members: asking for the group costs one
// system call, while reading a stat file makes the kernel open it and write out the whole line.
// Members, and processes whose group cannot be told this way, go through the stat steps.
bool is_in_another_group(std::int32_t pid, std::int32_t group_id) {
    pid_t group = ::getpgid(pid);
    return group >= 0 && group != group_id;
}

// Pins `pid` when it is a process of the group not yet pinned. Vanished processes are skipped.
Status pin_if_member(std::map<std::pair<std::int32_t, std::uint64_t>, UniqueFd>& members, std::int32_t group_id,
                     std::int32_t pid) {
    if (is_in_another_group(pid, group_id)) return {};
    auto stat = read_process_stat(pid);
    if (!stat) {
        if (is_no_such_process(stat.error())) return {};
        return std::move(stat).error();
    }
    if (stat->process_group != group_id) return {};
    MIVAK_TRY(auto owner, proc_entry_owner(pid));
    if (!owner) return {};
    if (*owner != ::geteuid()) return CodedError::io_message("Process group member has a different owner");
    auto key = std::make_pair(pid, stat->start_time);
    if (members.count(key)) return {};
    auto pidfd = open_pidfd(pid);
    if (!pidfd) {
        if (pidfd.error().errno_value() == ESRCH) return {};
        return std::move(pidfd).error();
    }
    auto again = read_process_stat(pid);
    if (!again) {
        if (is_no_such_process(again.error())) return {};
        return std::move(again).error();
    }
    if (again->process_group == group_id && again->start_time == stat->start_time)
        members.emplace(key, std::move(*pidfd));
    return {};
}

}  // namespace

Result<OwnedProcessGroup> own_process_group(std::uint32_t pid) {
    if (pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        return CodedError::io_message("out of range integral type conversion attempted");
    auto signed_pid = static_cast<std::int32_t>(pid);
    MIVAK_TRY(ProcessStat first, read_process_stat(signed_pid));
    if (first.process_group != signed_pid) return CodedError::io_message("Child does not own its process group");
    MIVAK_TRY(UniqueFd pidfd, open_pidfd(signed_pid));
    MIVAK_TRY(ProcessStat second, read_process_stat(signed_pid));
    if (second.start_time != first.start_time || second.process_group != signed_pid)
        return CodedError::io_message("Process ownership changed");
    return OwnedProcessGroup(signed_pid, first.start_time, std::move(pidfd));
}

Result<bool> signal_process_group(OwnedProcessGroup& group, int signal) {
    MIVAK_TRY_STATUS(check_anchor(group));
    MIVAK_TRY(auto pids, list_proc_pids());
    for (std::int32_t pid : pids) MIVAK_TRY_STATUS(pin_if_member(group.members_, group.group_id(), pid));
    MIVAK_TRY_STATUS(check_anchor(group));

    bool any_alive = false;
    for (auto& [key, pidfd] : group.members_) {
        MIVAK_TRY(bool exited, pidfd_exited(pidfd.get()));
        if (exited) continue;
        any_alive = true;
        MIVAK_TRY_STATUS(pidfd_signal(pidfd.get(), signal));
    }
    return !any_alive;
}

Result<bool> cleanup_round(OwnedProcessGroup& group, Clock::time_point started) {
    int signal = Clock::now() - started >= kCleanupKillAfter ? SIGKILL : SIGTERM;
    MIVAK_TRY(bool all_exited, signal_process_group(group, signal));
    if (all_exited) return true;
    if (Clock::now() - started >= kCleanupLimit)
        return CodedError::io_message("Owned process cleanup did not complete in four seconds");
    return false;
}

Status cleanup_process_group(OwnedProcessGroup& group) {
    auto started = Clock::now();
    for (;;) {
        MIVAK_TRY(bool done, cleanup_round(group, started));
        if (done) return {};
        std::this_thread::sleep_for(kCleanupPause);
    }
}

}  // namespace mivak
