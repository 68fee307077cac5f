/*
 * Spawns a child with posix_spawnp as the leader of a new process group. Each standard stream goes
 * to /dev/null, a pipe or this process's own descriptor, and the environment overrides are merged
 * in. A pidfd opened right after the spawn backs every later wait and signal. The first reaped
 * status is cached in reaped_ and the pidfd is dropped then, so later waits return the cached
 * status and kill and kill_group send nothing.
 */
#include "os/linux/group/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "os/linux/group/pidfd.hpp"

extern char** environ;

namespace mivak {

std::optional<int> ExitStatus::code() const {
    if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
    return std::nullopt;
}

namespace {

// The wait status waitpid would have given for this waitid result.
int raw_status(const siginfo_t& info) {
    switch (info.si_code) {
        // waitid gives the exit code in si_status, but waitpid keeps it in bits 8 to 15: exit code
        // 3 becomes 0x300, which WEXITSTATUS reads back as 3.
        case CLD_EXITED: return (info.si_status & 0xff) << 8;
        // The terminating signal plus the 0x80 core flag: SIGSEGV (11) gives 0x8b, which
        // WIFSIGNALED accepts and WTERMSIG reads as 11.
        case CLD_DUMPED: return info.si_status | 0x80;
        // A plain kill is the signal number alone, as waitpid reports it; stop codes cannot arrive
        // because only WEXITED is asked for.
        default: return info.si_status;
    }
}

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // New process group led by the child, empty mask, every signal at its default disposition.
    int prepare() {
        sigset_t empty, all;
        sigemptyset(&empty);
        sigfillset(&all);
        // The dispositions of these two cannot be changed, so they stay out of the set reset to
        // default.
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        int flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (int rc = ::posix_spawnattr_setflags(&attr_, static_cast<short>(flags))) return rc;
        // Group 0 with SETPGROUP makes the child's group id its own pid, which own_process_group
        // requires.
        if (int rc = ::posix_spawnattr_setpgroup(&attr_, 0)) return rc;
        if (int rc = ::posix_spawnattr_setsigmask(&attr_, &empty)) return rc;
        return ::posix_spawnattr_setsigdefault(&attr_, &all);
    }
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// One standard stream being prepared: the child's end stays open here until the spawn is done.
struct StreamPlan {
    UniqueFd child_end;
    UniqueFd parent_end;
};

Result<StreamPlan> plan_stream(ChildStream mode, int target, FileActions& actions) {
    StreamPlan plan;
    int rc = 0;
    switch (mode) {
        case ChildStream::Inherit:
            // Both ends stay invalid and no action is added, so the child keeps this process's
            // descriptor.
            return plan;
        case ChildStream::Null:
            rc = ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                                    target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
            break;
        case ChildStream::Pipe: {
            int ends[2];
            // Both ends are created close-on-exec, so no other child spawned meanwhile inherits
            // them.
            if (::pipe2(ends, O_CLOEXEC) != 0) return CodedError::last_io();
            UniqueFd read_end(ends[0]), write_end(ends[1]);
            bool child_reads = target == STDIN_FILENO;
            plan.child_end = child_reads ? std::move(read_end) : std::move(write_end);
            plan.parent_end = child_reads ? std::move(write_end) : std::move(read_end);
            // dup2 clears close-on-exec on the target only.
            rc = ::posix_spawn_file_actions_adddup2(actions.get(), plan.child_end.get(), target);
            break;
        }
    }
    // File-action and attribute calls report failure by return value, not errno.
    if (rc != 0) return CodedError::io(rc);
    return plan;
}

// The environment of this process with `overrides` set: inherited entries of an overridden name
// are left out and the overrides follow. Its pointers stay valid while `overrides` and `environ`
// are unchanged.
std::vector<char*> child_environment(const std::vector<std::string>& overrides) {
    std::vector<char*> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        bool replaced = false;
        for (const auto& set : overrides) {
            // name_end includes the '=', so an override PATH=/bin replaces an inherited PATH=...
            // but not PATHX=...
            size_t name_end = set.find('=') + 1;
            if (std::strncmp(*entry, set.c_str(), name_end) == 0) replaced = true;
        }
        if (!replaced) entries.push_back(*entry);
    }
    for (const auto& set : overrides) entries.push_back(const_cast<char*>(set.c_str()));
    entries.push_back(nullptr);
    return entries;
}

}  // namespace

ChildProcess::~ChildProcess() {
    if (pid_ < 0 || reaped_ || !pidfd_) return;
    (void)kill();
    // A child that already died from the SIGKILL is reaped here. Otherwise a detached thread takes
    // the pidfd and blocks in waitid until the exit, so the destructor itself never blocks.
    auto status = try_wait();
    if (status.ok() && *status) return;
    std::thread([pidfd = std::move(pidfd_)] {
        siginfo_t info{};
        while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED) != 0 &&
               errno == EINTR) {
        }
    }).detach();
}

Result<std::optional<ExitStatus>> ChildProcess::wait_info(int options) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | options) == 0)
            break;
        if (errno != EINTR) return CodedError::last_io();
    }
    // With WNOHANG and no exit yet, waitid succeeds and leaves si_pid at 0 (info was zeroed),
    // which means still running.
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    return std::optional<ExitStatus>(ExitStatus(raw_status(info)));
}

Result<std::optional<ExitStatus>> ChildProcess::wait_with(int options) {
    // A cached status is handed back again, so waiting after reaping never uses the closed pidfd.
    if (reaped_) return reaped_;
    MIVAK_TRY(auto status, wait_info(options));
    if (!status) return status;
    reaped_ = status;
    // Once reaped, the pid may be reused, so the descriptor is dropped and kill sends nothing.
    pidfd_.reset();
    return reaped_;
}

Result<ExitStatus> ChildProcess::exit_status_unreaped() {
    if (reaped_) return *reaped_;
    // Without WNOHANG this blocks until exit, so the optional is always filled. WNOWAIT leaves the
    // child waitable.
    MIVAK_TRY(auto status, wait_info(WNOWAIT));
    return *status;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() { return wait_with(WNOHANG); }

Result<ExitStatus> ChildProcess::wait() {
    MIVAK_TRY(auto status, wait_with(0));
    return *status;
}

Status ChildProcess::kill() {
    if (reaped_) return {};
    return pidfd_signal(pidfd_.get(), SIGKILL);
}

Status ChildProcess::kill_group() {
    if (reaped_) return {};
    // A negative pid addresses the whole group, whose id equals the leader's pid.
    if (::kill(-pid_, SIGKILL) == 0 || errno == ESRCH) return {};
    return CodedError::last_io();
}

Result<ChildProcess> spawn_in_new_group(const std::string& program, const std::vector<std::string>& args,
                                        const SpawnOptions& options, bool* created) {
    SpawnAttributes attributes;
    if (int rc = attributes.prepare()) return CodedError::io(rc);
    FileActions actions;
    // Each plan keeps the child's end open until this function returns. If a later step fails, the
    // ends already made close with their plans.
    MIVAK_TRY(StreamPlan in, plan_stream(options.stdin_stream, STDIN_FILENO, actions));
    MIVAK_TRY(StreamPlan out, plan_stream(options.stdout_stream, STDOUT_FILENO, actions));
    MIVAK_TRY(StreamPlan err, plan_stream(options.stderr_stream, STDERR_FILENO, actions));

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> overrides;
    for (const auto& [name, value] : options.environment) overrides.push_back(name + "=" + value);
    std::vector<char*> envp = child_environment(overrides);

    pid_t pid;
    // When this returns an error, no child exists, so created stays untouched.
    if (int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data()))
        return CodedError::io(rc);
    // Set before the pidfd is opened: from here on, a failure still means a process was started.
    if (created != nullptr) *created = true;

    ChildProcess child;
    child.pid_ = pid;
    // The child is unreaped and ours, so its pid cannot name another process yet.
    auto pidfd = open_pidfd(pid);
    if (!pidfd) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::move(pidfd).error();
    }
    child.pidfd_ = std::move(*pidfd);
    child.stdin_ = std::move(in.parent_end);
    child.stdout_ = std::move(out.parent_end);
    child.stderr_ = std::move(err.parent_end);
    return child;
}

}  // namespace mivak
