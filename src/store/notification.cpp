/*
 * Runs the single native notification of a message. begin_native_notification claims the row with
 * a conditional UPDATE, so only one caller goes on; others just read the message back. The
 * claimant defers while the recipient's own wait on the answered request may still return it,
 * polling the message's facts for a skip reason. It then records not_submitted with that reason,
 * or calls notify and records its outcome, reloads the row and hands it to clean_up_notification.
 * Each step opens and drops its own connection, so none is held while the callback runs.
 */
#include "store/notification.hpp"

#include <sqlite3.h>

#include <chrono>

#include "clock.hpp"
#include "interrupt_flag.hpp"
#include "paths.hpp"
#include "store/acknowledgement.hpp"
#include "store/messages.hpp"
#include "store/peers.hpp"

namespace mivak {

namespace {

using MonotonicClock = std::chrono::steady_clock;

// Upper bound on the deferral, whatever the stored wait deadline.
constexpr double kMaxDeferralSeconds = 1.0;
// Interval between fact reads while deferring.
constexpr auto kDeferralPoll = std::chrono::milliseconds(20);
// Lock wait for read_notification_state's read-only connection.
constexpr int kStateCheckBusyTimeoutMs = 3000;

// True when this call claimed the message.
Result<bool> claim(const Store& store, const std::string& id) {
    // Only a row not yet started, not acknowledged, and addressed to a native peer is updated. If
    // two callers race, the second finds notification_started_at set and changes 0 rows. Until the
    // outcome is recorded, the row reads submission_unknown.
    MIVAK_TRY(SqliteConnection connection, open_connection(store));
    MIVAK_TRY(std::int64_t changed,
              execute_statement(connection,
                                "UPDATE messages SET submission='submission_unknown',\n"
                                "                notification_started_at=? WHERE id=? AND notification_started_at IS "
                                "NULL\n"
                                "                AND ack_at IS NULL\n"
                                "                AND recipient IN (SELECT name FROM peers WHERE delivery='native')",
                                {now_seconds(), id}));
    return changed > 0;
}

// How long the recipient's own wait on the answered request may still run, at most 1 second.
Result<double> deferral_seconds(const Store& store, const Row& message) {
    // MAX over no rows still yields one NULL row, which gives 0. For example, until = now+2.5 is
    // clamped to 1.0, and an until already past gives 0.
    MIVAK_TRY(SqliteConnection connection, open_connection(store));
    MIVAK_TRY(SqliteStatement statement,
              SqliteStatement::prepare(connection,
                                 "SELECT MAX(w.until) FROM waits w JOIN messages m ON m.in_reply_to = w.message_id\n"
                                 "        WHERE m.id=? AND w.actor=? AND w.actor=m.recipient",
                                 {message.id, message.recipient}));
    MIVAK_TRY(bool has_row, statement.step());
    if (!has_row) return 0.0;
    MIVAK_TRY(std::optional<double> until, statement.column_optional_real(0));
    if (!until) return 0.0;
    return std::min(std::max(*until - now_seconds(), 0.0), kMaxDeferralSeconds);
}

// A fresh connection per read sees the latest committed state and is closed before the poll
// sleeps.
Result<std::optional<SkipReason>> facts_on_new_connection(const Store& store, const Row& message) {
    MIVAK_TRY(SqliteConnection connection, open_connection(store));
    return message_notification_facts(connection, message.id, message.recipient);
}

// Reads the facts until one gives a reason or the deadline passes; database failures end the
// wait without a reason.
Result<std::optional<SkipReason>> await_skip_reason(const Store& store, const Row& message,
                                                    MonotonicClock::time_point deadline) {
    for (;;) {
        auto facts = facts_on_new_connection(store, message);
        if (!facts.ok()) {
            // A database failure ends the deferral with no reason, so the notice goes ahead; other
            // error kinds are returned.
            if (facts.error().kind() == CodedError::Kind::Db) return std::optional<SkipReason>();
            return std::move(facts).error();
        }
        if (*facts) return *facts;
        // The deadline is tested after a read, so even a zero deferral reads the facts once.
        if (MonotonicClock::now() >= deadline || interrupted_now()) return std::optional<SkipReason>();
        sleep_monotonic(kDeferralPoll);
    }
}

Result<std::optional<SkipReason>> decide_skip_reason(const Store& store, const Row& message) {
    auto deferral = deferral_seconds(store, message);
    if (!deferral.ok()) {
        if (deferral.error().kind() == CodedError::Kind::Db) return std::optional<SkipReason>();
        return std::move(deferral).error();
    }
    // For example, a deferral of 0.25 seconds sets the deadline 250 ms from now.
    const auto deadline = MonotonicClock::now() + std::chrono::duration_cast<MonotonicClock::duration>(
                                                      std::chrono::duration<double>(*deferral));
    return await_skip_reason(store, message, deadline);
}

NotificationOutcome notify_recipient_of(const Store& store, const Message& message, const NotifyCallback& notify) {
    auto recipient = open_and_load_peer(store, message.row.recipient);
    // A recipient that cannot be loaded gives a not_submitted outcome carrying the mapped error
    // code, so the outcome is still recorded.
    if (!recipient.ok()) return outcome_not_submitted(owned_error_code(notification_state_error(recipient.error())));
    return notify(*recipient, message);
}

// Writes the outcome by id with no condition, together with the finish time.
Status record_outcome(const Store& store, const std::string& id, const NotificationOutcome& outcome) {
    MIVAK_TRY(SqliteConnection connection, open_connection(store));
    MIVAK_TRY_STATUS(execute_statement(connection,
                                       "UPDATE messages SET submission=?, notification_detail=?,\n"
                                       "                notification_finished_at=? WHERE id=?",
                                       {std::string(submission_text(outcome.submission)), outcome.detail,
                                        now_seconds(), id}));
    return {};
}

}  // namespace

Result<Message> begin_native_notification(const Store& store, const std::string& id, const NotifyCallback& notify,
                                          const RemovalCallback& remove_notification) {
    MIVAK_TRY(bool claimed, claim(store, id));
    // Another caller holds the claim, or the message was never claimable; it is returned as stored
    // without notifying.
    if (!claimed) return open_and_load_message(store, id, std::nullopt);
    MIVAK_TRY(Message message, open_and_load_message(store, id, std::nullopt));
    MIVAK_TRY(std::optional<SkipReason> reason, decide_skip_reason(store, message.row));
    if (interrupted_now()) return CodedError::interrupted();
    NotificationOutcome outcome = reason ? outcome_not_submitted(std::string(skip_reason_text(*reason)))
                                         : notify_recipient_of(store, message, notify);
    // An interrupt after notify returns before the outcome is written, so the row keeps
    // submission_unknown.
    if (interrupted_now()) return CodedError::interrupted();
    MIVAK_TRY_STATUS(record_outcome(store, id, outcome));
    MIVAK_TRY(Message recorded, open_and_load_message(store, id, std::nullopt));
    return clean_up_notification(store, std::move(recorded), remove_notification);
}

// The reasons are checked in a fixed order: acknowledgement first, then an answer already returned
// by the recipient's wait, then retirement. For example, a message that is both acknowledged and
// sent to a retired recipient yields acknowledged_before_notification.
Result<std::optional<SkipReason>> message_notification_facts(SqliteConnection& connection, const std::string& id,
                                                             const std::string& recipient) {
    MIVAK_TRY(SqliteStatement statement,
              SqliteStatement::prepare(connection,
                                 "SELECT ack_at, in_reply_to, wait_returned_at FROM messages WHERE id=? AND recipient=?",
                                 {id, recipient}));
    MIVAK_TRY(bool has_row, statement.step());
    if (!has_row) return CodedError::code("notification_message_not_found");
    MIVAK_TRY(std::vector<bool> is_null, collect_null_flags(statement));
    // The flags follow the SELECT's column order. "answer" means in_reply_to is set, so the
    // message is itself an answer.
    const bool acknowledged = !is_null[0], answer = !is_null[1], returned_by_wait = !is_null[2];
    if (acknowledged) return std::optional<SkipReason>(SkipReason::acknowledged_before_notification);
    if (answer && returned_by_wait) return std::optional<SkipReason>(SkipReason::returned_by_recipient_wait);
    MIVAK_TRY(bool retired, query_has_row(connection, "SELECT 1 FROM retired_peers WHERE name=?", {recipient}));
    if (retired) return std::optional<SkipReason>(SkipReason::recipient_retired);
    return std::optional<SkipReason>();
}

Result<std::optional<SkipReason>> read_notification_state(const std::string& db_path, const std::string& id,
                                                          const std::string& recipient) {
    // Wrapping the steps in a lambda makes every failure from path handling, opening, the timeout
    // and the query pass one filter. Coded errors pass through unchanged.
    auto state = [&]() -> Result<std::optional<SkipReason>> {
        // The stored path is tilde-expanded and normalized before it is opened.
        const std::filesystem::path path = normalize_path(expand_tilde(db_path));
        MIVAK_TRY(SqliteConnection connection, SqliteConnection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
        if (sqlite3_busy_timeout(connection.handle(), kStateCheckBusyTimeoutMs) != SQLITE_OK)
            return connection.last_error();
        return message_notification_facts(connection, id, recipient);
    }();
    if (!state.ok() && state.error().kind() != CodedError::Kind::Code)
        return CodedError::code("notification_state_unavailable");
    return state;
}

Result<Message> open_and_load_message(const Store& store, const std::string& id,
                                      const std::optional<std::string>& peer) {
    MIVAK_TRY(SqliteConnection connection, open_connection(store));
    return load_message(connection, id, peer);
}

}  // namespace mivak
