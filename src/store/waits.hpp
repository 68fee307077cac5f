// Waiting, for at most 45 seconds, for the answer to one's own request.
#pragma once

#include <string>

#include "error.hpp"
#include "store/mailbox.hpp"
#include "store/records.hpp"
#include "store/sqlite.hpp"

namespace mivak {

inline constexpr double kMaxWaitSeconds = 45.0;

// Polls every 100 ms for the answer, keeping a row in `waits` meanwhile; returns the request
// with its answer, or with wait_ended "timeout".
Result<Message> wait_for_answer(const Store& store, const std::string& id, const std::string& actor, double seconds);

// Records, as a best effort, when the answer was handed to the waiting sender.
Result<Message> finish_wait_with_answer(const Store& store, Message message, const std::string& actor);

// Deletes the waits that ended before the cutoff.
Status purge_expired_waits(SqliteConnection& connection, double cutoff);

// Owns the registered row of one wait and deletes it, ignoring failures, when destroyed.
class WaitGuard {
public:
    explicit WaitGuard(const Store& store) : store_(store) {}
    ~WaitGuard() { remove_wait_row(); }
    WaitGuard(const WaitGuard&) = delete;
    WaitGuard& operator=(const WaitGuard&) = delete;

    void hold(std::string token) { token_ = std::move(token); }
    void remove_wait_row();

private:
    const Store& store_;
    std::optional<std::string> token_;
};

}  // namespace mivak
