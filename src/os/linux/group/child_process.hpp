// Spawning a child as the leader of a new process group, and waiting for it through a pidfd.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "os/unix/unique_fd.hpp"

namespace mivak {

// The wait status of a child that has ended, in the form waitpid reports it.
class ExitStatus {
public:
    explicit ExitStatus(int raw) : raw_(raw) {}
    int raw() const { return raw_; }
    // Exited normally with code 0.
    bool success() const { return raw_ == 0; }
    // The exit code (0 to 255) of a normal exit; nothing when a signal ended the child.
    std::optional<int> code() const;
    // The signal that ended the child, if one did.
    std::optional<int> signal() const;

private:
    int raw_;
};

// How one standard stream of a child is connected.
enum class ChildStream { Null, Pipe, Inherit };

struct SpawnOptions {
    ChildStream stdin_stream = ChildStream::Null;
    ChildStream stdout_stream = ChildStream::Pipe;
    ChildStream stderr_stream = ChildStream::Pipe;
    // Variables (name, value) set in the child's environment, replacing inherited ones of the same name.
    std::vector<std::pair<std::string, std::string>> environment;
};

// A spawned child that this process must reap. Dropping it before it was reaped kills the child with
// SIGKILL and reaps it on a background thread.
class ChildProcess {
public:
    ChildProcess(ChildProcess&&) noexcept = default;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // A pidfd of the child, readable once it has exited; valid until the child is reaped.
    int pidfd() const { return pidfd_.get(); }

    // The parent's ends of the pipes asked for in SpawnOptions (invalid otherwise), close-on-exec and
    // blocking. Taking one hands over its ownership, e.g. to an asio stream_descriptor.
    UniqueFd take_stdin() { return std::move(stdin_); }
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }
    int stdout_fd() const { return stdout_.get(); }
    int stderr_fd() const { return stderr_.get(); }

    // Reaps the child if it has exited; nothing while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // Blocks until the child has exited and reaps it.
    Result<ExitStatus> wait();
    // Blocks until the child has exited and gives its status, leaving it unreaped (its pid, and so
    // its group id, stays taken).
    Result<ExitStatus> exit_status_unreaped();
    // SIGKILL to the child alone, through its pidfd.
    Status kill();
    // SIGKILL to every process in the child's group. Sends nothing once the child was reaped, since
    // its group id may then name another group; a group already gone counts as signalled.
    Status kill_group();
    bool reaped() const { return reaped_.has_value(); }

private:
    friend Result<ChildProcess> spawn_in_new_group(const std::string&, const std::vector<std::string>&,
                                                   const SpawnOptions&, bool*);
    ChildProcess() = default;
    Result<std::optional<ExitStatus>> wait_with(int options);
    Result<std::optional<ExitStatus>> wait_info(int options);

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd stdin_, stdout_, stderr_;
    std::optional<ExitStatus> reaped_;
};

// Spawns `program` (looked up on PATH when it holds no "/") with `args` after it as argv[1..], the
// environment (with SpawnOptions::environment applied) and working directory of this process, an
// empty signal mask and default signal dispositions, as the leader of a new process group (group
// id = pid). Every descriptor the child gets besides its standard streams is closed on exec.
// `created`, when given, is set once the program has started, so that a caller can tell a failure
// that left nothing running.
Result<ChildProcess> spawn_in_new_group(const std::string& program, const std::vector<std::string>& args,
                                        const SpawnOptions& options = {}, bool* created = nullptr);

}  // namespace mivak
