/*
 * Waits for the answer to a sender's own request by polling the store. wait_for_answer checks its
 * arguments and that the request is the caller's own. It then registers a row in the waits table,
 * owned by a WaitGuard, and reloads the message every 100 ms until an answer appears, the
 * interrupt flag is set or a monotonic deadline passes. A found answer goes through
 * finish_wait_with_answer, which stamps its wait_returned_at once as a best effort. The guard
 * deletes the registered row when the wait ends by any path, and each registration first purges
 * waits that ended more than 60 seconds earlier.
 */
#include "store/waits.hpp"

#include <chrono>
#include <cmath>

#include "clock.hpp"
#include "interrupt_flag.hpp"
#include "store/messages.hpp"
#include "uuid.hpp"

namespace mivak {

namespace {

using MonotonicClock = std::chrono::steady_clock;

// A wait whose until lies more than this many seconds in the past is deleted by the next
// registration.
constexpr double kStaleWaitSeconds = 60.0;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// Each poll opens and drops its own connection, so no connection is held during the sleep between
// polls.
Result<Message> load_for_actor(const Store& store, const std::string& id, const std::string& actor) {
    MIVAK_TRY(SqliteConnection connection, open_connection(store));
    return load_message(connection, id, actor);
}

Status register_wait(const Store& store, WaitGuard& guard, const std::string& id, const std::string& actor,
                     double seconds) {
    std::string token = new_uuid_v4();
    MIVAK_TRY(SqliteConnection connection, open_connection(store));
    MIVAK_TRY(SqliteTransaction transaction, SqliteTransaction::begin(connection, "BEGIN DEFERRED"));
    MIVAK_TRY_STATUS(purge_expired_waits(connection, now_seconds() - kStaleWaitSeconds));
    // The guard gets the token before the insert, so a failed insert or commit still triggers its
    // delete, which then matches no row.
    guard.hold(token);
    // The row holds the token, request id, actor and an absolute wall-clock end time, now plus the
    // requested seconds.
    MIVAK_TRY_STATUS(execute_statement(connection, "INSERT INTO waits VALUES (?, ?, ?, ?)",
                                       {token, id, actor, now_seconds() + seconds}));
    return transaction.commit();
}

// Sets the answer's wait_returned_at (keeping a first one) and reads it back; never waits.
Result<std::optional<double>> record_hand_over(const Store& store, const std::string& answer_id,
                                               const std::string& actor) {
    MIVAK_TRY(SqliteConnection connection, open_connection(store));
    // With no busy handler a locked database fails at once; finish_wait_with_answer discards that
    // failure.
    remove_busy_handler(connection);
    // COALESCE keeps an earlier stamp, so a second hand-over of the same answer reads back the
    // first time instead of replacing it.
    MIVAK_TRY_STATUS(execute_statement(connection,
                                       "UPDATE messages SET wait_returned_at=COALESCE(wait_returned_at, ?)\n"
                                       "                        WHERE id=? AND recipient=?",
                                       {now_seconds(), answer_id, actor}));
    MIVAK_TRY(SqliteStatement statement, SqliteStatement::prepare(connection,
                                                      "SELECT wait_returned_at FROM messages WHERE id=? AND recipient=?",
                                                      {answer_id, actor}));
    MIVAK_TRY(bool has_row, statement.step());
    if (!has_row) return CodedError::db_layer("answer not found");
    return statement.column_optional_real(0);
}

}  // namespace

Result<Message> wait_for_answer(const Store& store, const std::string& id, const std::string& actor, double seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds > kMaxWaitSeconds)
        return CodedError::code("wait_seconds_must_be_between_0_and_45");
    MIVAK_TRY(Message message, load_for_actor(store, id, actor));
    // A message that is itself a reply, or was sent by another actor, cannot be waited on.
    if (message.row.in_reply_to || message.row.sender != actor) return CodedError::code("wait_requires_own_request");
    if (message.reply) return finish_wait_with_answer(store, std::move(message), actor);

    // The deadline uses the steady clock, so a wall-clock jump neither shortens nor stretches the
    // wait; 2.5 seconds ends 2.5 s from here.
    const auto deadline =
        MonotonicClock::now() + std::chrono::duration_cast<MonotonicClock::duration>(std::chrono::duration<double>(seconds));
    WaitGuard guard(store);
    // With zero seconds no row is registered and the loop runs once: one reload, then timeout.
    if (seconds > 0.0) MIVAK_TRY_STATUS(register_wait(store, guard, id, actor, seconds));
    for (;;) {
        if (interrupted_now()) return CodedError::interrupted();
        MIVAK_TRY(message, load_for_actor(store, id, actor));
        if (message.reply) return finish_wait_with_answer(store, std::move(message), actor);
        const auto now = MonotonicClock::now();
        if (now >= deadline) {
            message.wait_ended = "timeout";
            return message;
        }
        // Sleeps the shorter of the time left and 100 ms, so with 30 ms left it sleeps 30 ms and
        // the last check falls on the deadline.
        sleep_monotonic(std::min<MonotonicClock::duration>(deadline - now, kPollInterval));
    }
}

Result<Message> finish_wait_with_answer(const Store& store, Message message, const std::string& actor) {
    if (interrupted_now()) return CodedError::interrupted();
    // An answer that already has a stamp is returned as loaded, without touching the store.
    if (!message.reply || message.reply->wait_returned_at) return message;
    auto recorded = record_hand_over(store, message.reply->id, actor);
    // A failed record leaves wait_returned_at empty but the answer is still returned.
    if (recorded.ok()) message.reply->wait_returned_at = *recorded;
    return message;
}

// The cutoff is in now_seconds units; a row whose until equals the cutoff is kept.
Status purge_expired_waits(SqliteConnection& connection, double cutoff) {
    MIVAK_TRY_STATUS(execute_statement(connection, "DELETE FROM waits WHERE until < ?", {cutoff}));
    return {};
}

// The token is moved out and cleared first, so a later call, such as the destructor after an
// explicit call, does nothing. A failed open or delete leaves the row for a later purge.
void WaitGuard::remove_wait_row() {
    if (!token_) return;
    const std::string token = std::move(*token_);
    token_.reset();
    auto connection = open_connection(store_);
    if (!connection.ok()) return;
    remove_busy_handler(*connection);
    (void)execute_statement(*connection, "DELETE FROM waits WHERE token=?", {token});
}

}  // namespace mivak
