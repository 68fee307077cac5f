// The turn lock that queues the writers of one mailbox file behind each other:
// an exclusive flock on a private directory beside the mailbox, waited for on a
// helper thread so that the command thread can notice SIGINT while it waits.
#pragma once

#include <optional>
#include <string>

#include "error.hpp"

namespace mivak {

// An owned file descriptor, closed when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    void reset();

private:
    int fd_ = -1;
};

// The turn directory of a mailbox: the path as the command chose it, "~" expanded
// and made absolute, followed by "-mivak-turn".
std::string turn_directory(const std::string& db_path);

// Waits at most 5 seconds for the turn lock of the mailbox, in slices of at most
// 25 ms. Returns the locked directory descriptor, nothing when no lock could be
// had (directory unusable, another waiter in this process, deadline passed), or
// Interrupted when interrupt_flag is set while waiting.
Result<std::optional<UniqueFd>> acquire_turn_lock(const std::string& db_path);

}  // namespace mivak
