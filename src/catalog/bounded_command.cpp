#include "catalog/bounded_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "catalog/stop_flags.hpp"
#include "os/linux/group/child_process.hpp"
#include "os/linux/group/pidfd.hpp"

namespace mivak {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollStep{25};
// How long past the deadline a descendant that left the group may keep the output pipe open.
constexpr std::chrono::seconds kPipeGrace{1};
// The reader keeps one byte more than the limit, so that a longer output is told apart.
constexpr std::size_t kKeepBytes = bounded_output_limit + 1;
constexpr std::size_t kReadChunk = 64 * 1024;

// The child's standard output, read without blocking. Closed at end of file, once it holds
// kKeepBytes (a writer then gets a broken pipe), or at the first read error, which it keeps.
class OutputReader {
public:
    explicit OutputReader(UniqueFd pipe) : pipe_(std::move(pipe)) {
        int flags = ::fcntl(pipe_.get(), F_GETFL);
        if (flags < 0 || ::fcntl(pipe_.get(), F_SETFL, flags | O_NONBLOCK) < 0) fail(errno);
    }

    bool open() const { return pipe_.valid(); }
    int fd() const { return pipe_.get(); }
    const std::optional<CodedError>& error() const { return error_; }
    std::string& bytes() { return bytes_; }

    // Reads everything available now.
    void read_available() {
        while (open()) {
            std::size_t room = std::min(kReadChunk, kKeepBytes - bytes_.size());
            std::size_t had = bytes_.size();
            bytes_.resize(had + room);
            ssize_t n = ::read(pipe_.get(), bytes_.data() + had, room);
            int read_errno = errno;
            bytes_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            if (n > 0) {
                if (bytes_.size() == kKeepBytes) pipe_.reset();
            } else if (n == 0) {
                pipe_.reset();
            } else if (read_errno == EAGAIN) {
                return;
            } else if (read_errno != EINTR) {
                fail(read_errno);
            }
        }
    }

private:
    void fail(int errno_value) {
        error_ = CodedError::io(errno_value);
        pipe_.reset();
    }

    UniqueFd pipe_;
    std::string bytes_;
    std::optional<CodedError> error_;
};

// Waits at most one polling step for output or for the child's exit; a signal ends the wait early.
void wait_one_step(const OutputReader& reader, int pidfd) {
    pollfd entries[2] = {{reader.fd(), POLLIN, 0}, {pidfd, POLLIN, 0}};
    ::poll(entries, pidfd >= 0 ? 2 : 1, static_cast<int>(kPollStep.count()));
}

// How the child ended: its status, and whether it was killed for the deadline, a stop or a read
// error (a killed run fails whatever its status).
struct ChildEnd {
    ExitStatus status;
    bool killed;
};

// Reads the output until the child exits, killing it at the deadline, on a stop request or when
// the pipe cannot be read. The child is left unreaped, so its group id stays taken.
Result<ChildEnd> watch_child(ChildProcess& child, OutputReader& reader, Clock::time_point deadline) {
    bool killed = false;
    for (;;) {
        reader.read_available();
        MIVAK_TRY(bool exited, pidfd_exited(child.pidfd()));
        if (exited) break;
        if (reader.error() || Clock::now() >= deadline || stop_requested()) {
            (void)child.kill();
            killed = true;
            break;
        }
        wait_one_step(reader, child.pidfd());
    }
    MIVAK_TRY(ExitStatus status, child.exit_status_unreaped());
    return ChildEnd{status, killed};
}

// Reads what the group's processes left in the pipe until end of file. False when a process
// outside the group still held it open at `limit`; a stop request ends the reading early.
bool drain_until(OutputReader& reader, Clock::time_point limit) {
    for (;;) {
        reader.read_available();
        if (!reader.open()) return true;
        if (Clock::now() >= limit) return false;
        if (stop_requested()) return true;
        wait_one_step(reader, -1);
    }
}

Result<std::string> decide(Result<ChildEnd>& end, OutputReader& reader, bool drained) {
    if (stop_requested()) return CodedError::interrupted();
    if (!drained) return CodedError::code("catalog_unreachable");
    if (reader.error()) return *reader.error();
    if (!end) return std::move(end).error();
    if (!end->killed && end->status.success() && reader.bytes().size() <= bounded_output_limit)
        return std::move(reader.bytes());
    return CodedError::code("catalog_unreachable");
}

}  // namespace

const std::vector<std::pair<std::string, std::string>> outside_program_environment{{"LC_ALL", "C"},
                                                                                   {"SHELL", "/bin/sh"}};

Result<std::string> run_bounded_command(const std::vector<std::string>& argv, std::chrono::nanoseconds timeout) {
    if (argv.empty()) return CodedError::io(EINVAL);
    SpawnOptions options{ChildStream::Null, ChildStream::Pipe, ChildStream::Null, outside_program_environment};
    MIVAK_TRY(ChildProcess child, spawn_in_new_group(argv.front(), {argv.begin() + 1, argv.end()}, options));
    auto deadline = Clock::now() + timeout;
    OutputReader reader(child.take_stdout());

    Result<ChildEnd> end = watch_child(child, reader, deadline);
    if (!end) {
        // The child could not be watched: end it as a killed run.
        (void)child.kill();
        (void)child.exit_status_unreaped();
    }
    // Before the child is reaped, its group id cannot name another group.
    (void)child.kill_group();
    auto reaped = child.wait();
    bool drained = drain_until(reader, deadline + kPipeGrace);
    if (!reaped && end) end = std::move(reaped).error();
    return decide(end, reader, drained);
}

}  // namespace mivak
