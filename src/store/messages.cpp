/*
 * Saves and reads messages. insert_message checks the body and both peers, fixes the message id,
 * and inside BEGIN IMMEDIATE lets decide return an earlier row or refuse a conflict, so a repeated
 * send or answer gets back what is stored. Only when decide finds neither is a new row inserted.
 * Reads build Rows with message_from_row, and ReplyLookup keeps one prepared statement to attach
 * each message's answer, found by in_reply_to.
 */
#include "store/messages.hpp"

#include "clock.hpp"
#include "store/peers.hpp"
#include "text.hpp"
#include "uuid.hpp"

namespace mivak {

namespace {

bool is_acceptable_body(const std::string& body) {
    // The size limit is in bytes, and a body of only blank characters is refused.
    return body.size() <= kMaxBodyBytes && !trim_blank(body).empty();
}

bool same_content(const Row& stored, const std::string& sender, const std::string& recipient, const std::string& body,
                  const std::optional<std::string>& in_reply_to) {
    // Ids, times and delivery state are left out, so only what the sender chose is compared.
    return stored.sender == sender && stored.recipient == recipient && stored.body == body &&
           stored.in_reply_to == in_reply_to;
}

// What the checks inside the transaction decided.
struct Decision {
    std::optional<Row> existing;  // an earlier message to hand back instead of inserting
};

Result<Decision> check_answer(SqliteConnection& connection, const std::string& sender, const std::string& recipient,
                              const std::string& body, const std::string& request_id) {
    MIVAK_TRY(std::optional<Row> request,
              query_message_rows(connection, "SELECT * FROM messages WHERE id=?", {request_id}));
    if (!request) return CodedError::code("unknown_request");
    // Only a request, a message with no in_reply_to, can be answered.
    if (request->in_reply_to) return CodedError::code("reply_requires_a_request");
    // An answer must travel back: its sender is the request's recipient and its recipient the
    // request's sender.
    if (sender != request->recipient || recipient != request->sender) return CodedError::code("reply_address_mismatch");
    MIVAK_TRY(std::optional<Row> answer,
              query_message_rows(connection, "SELECT * FROM messages WHERE in_reply_to=?", {request_id}));
    // The same body returns the stored answer whatever id was given; a different body is refused
    // and the stored answer kept.
    if (answer && answer->body != body) return CodedError::code("reply_conflict_existing_answer_preserved");
    return Decision{std::move(answer)};
}

Result<Decision> decide(SqliteConnection& connection, const std::string& id, const std::string& sender,
                        const std::string& recipient, const std::string& body,
                        const std::optional<std::string>& in_reply_to) {
    if (in_reply_to) {
        MIVAK_TRY(Decision answer, check_answer(connection, sender, recipient, body, *in_reply_to));
        if (answer.existing) return answer;
    }
    MIVAK_TRY(std::optional<Row> same_id, query_message_rows(connection, "SELECT * FROM messages WHERE id=?", {id}));
    if (same_id) {
        // A reused id with other content conflicts; with the same content the stored row is
        // returned, so a retried send inserts nothing.
        if (!same_content(*same_id, sender, recipient, body, in_reply_to)) return CodedError::code("message_id_conflict");
        return Decision{std::move(same_id)};
    }
    // Retirement is checked only for new requests and after the id check, so answers and retries
    // of stored messages still go through.
    if (!in_reply_to) {
        MIVAK_TRY(bool retired, is_name_retired(connection, sender, recipient));
        if (retired) return CodedError::code("peer_retired");
    }
    return Decision{};
}

}  // namespace

Result<SavedMessage> insert_message(const Store& store, const std::string& sender, const std::string& recipient,
                                    const std::string& body, const std::optional<std::string>& id,
                                    const std::optional<std::string>& in_reply_to) {
    // Checked before the database is opened.
    if (!is_acceptable_body(body)) return CodedError::code("message_must_be_1_to_32000_bytes");
    MIVAK_TRY(SqliteConnection connection, open_connection(store));
    MIVAK_TRY_STATUS(load_peer(connection, sender));
    MIVAK_TRY(Peer recipient_peer, load_peer(connection, recipient));
    // Tested after both peers load, so an unknown peer is reported before this.
    if (sender == recipient) return CodedError::code("sender_and_recipient_must_differ");
    std::string message_id;
    if (id) {
        MIVAK_TRY(message_id, parse_uuid(*id));
    } else {
        message_id = new_uuid_v4();
    }

    // IMMEDIATE takes the write lock before decide runs, so no other writer can change the rows it
    // checked before the insert.
    MIVAK_TRY(SqliteTransaction transaction, SqliteTransaction::begin(connection, "BEGIN IMMEDIATE"));
    set_busy_mode(BusyMode::patient);
    MIVAK_TRY(Decision decision, decide(connection, message_id, sender, recipient, body, in_reply_to));
    if (decision.existing) {
        MIVAK_TRY(Message message, load_reply(connection, std::move(*decision.existing)));
        // Nothing was written, so the transaction is dropped; false marks the message as not newly
        // stored.
        transaction.rollback();
        return SavedMessage{std::move(message), false};
    }
    // A pull recipient's message is marked pull_only; otherwise the detail is NULL.
    const SqlValue detail = recipient_peer.delivery == Delivery::pull ? SqlValue(std::string("pull_only"))
                                                                       : SqlValue(std::monostate{});
    MIVAK_TRY_STATUS(execute_statement(connection,
                                       "INSERT INTO messages\n"
                                       "                (id, sender, recipient, in_reply_to, body, created_at, "
                                       "submission, notification_detail)\n"
                                       "                VALUES (?, ?, ?, ?, ?, ?, 'not_submitted', ?)",
                                       {message_id, sender, recipient, sql_text_or_null(in_reply_to), body,
                                        now_seconds(), detail}));
    MIVAK_TRY_STATUS(transaction.commit());
    // Read back after commit to get the seq and other values the insert did not supply; no peer
    // check is needed here.
    MIVAK_TRY(Message message, load_message(connection, message_id, std::nullopt));
    return SavedMessage{std::move(message), true};
}

Result<Message> load_message(SqliteConnection& connection, const std::string& id, const std::optional<std::string>& peer) {
    MIVAK_TRY(std::optional<Row> row, query_message_rows(connection, "SELECT * FROM messages WHERE id=?", {id}));
    if (!row) return CodedError::code("unknown_message");
    // The peer must be the sender or the recipient; other peers are refused even for a known id.
    if (peer && *peer != row->recipient && *peer != row->sender)
        return CodedError::code("message_not_addressed_to_peer");
    return load_reply(connection, std::move(*row));
}

Result<Message> load_reply(SqliteConnection& connection, Row row) {
    MIVAK_TRY(ReplyLookup lookup, ReplyLookup::prepare(connection));
    return lookup.attach(std::move(row));
}

Result<ReplyLookup> ReplyLookup::prepare(SqliteConnection& connection) {
    MIVAK_TRY(SqliteStatement statement,
              SqliteStatement::prepare(connection, "SELECT * FROM messages WHERE in_reply_to=?"));
    return ReplyLookup(std::move(statement));
}

Result<Message> ReplyLookup::attach(Row row) {
    // Reset clears the previous row's run so the statement can be bound and stepped again for this
    // one.
    MIVAK_TRY_STATUS(statement_.reset());
    MIVAK_TRY_STATUS(statement_.bind(1, row.id));
    MIVAK_TRY(bool found, statement_.step());
    std::optional<Row> reply;
    // Only the first matching answer is attached.
    if (found) {
        MIVAK_TRY(Row answer, message_from_row(statement_));
        reply = std::move(answer);
    }
    return message_with_reply(std::move(row), std::move(reply));
}

// Columns are read by name; any column that cannot be read, or an unknown submission text, fails
// the whole row.
Result<Row> message_from_row(const SqliteStatement& row) {
    Row message;
    MIVAK_TRY(message.seq, row.int64("seq"));
    MIVAK_TRY(message.id, row.text("id"));
    MIVAK_TRY(message.sender, row.text("sender"));
    MIVAK_TRY(message.recipient, row.text("recipient"));
    MIVAK_TRY(message.in_reply_to, row.optional_text("in_reply_to"));
    MIVAK_TRY(message.body, row.text("body"));
    MIVAK_TRY(message.created_at, row.real("created_at"));
    MIVAK_TRY(message.ack_at, row.optional_real("ack_at"));
    MIVAK_TRY(std::string submission, row.text("submission"));
    MIVAK_TRY(message.submission, submission_from_text(submission));
    MIVAK_TRY(message.notification_started_at, row.optional_real("notification_started_at"));
    MIVAK_TRY(message.notification_finished_at, row.optional_real("notification_finished_at"));
    MIVAK_TRY(message.notification_detail, row.optional_text("notification_detail"));
    MIVAK_TRY(message.wait_returned_at, row.optional_real("wait_returned_at"));
    return message;
}

Result<std::optional<Row>> query_message_rows(SqliteConnection& connection, std::string_view sql,
                                              const std::vector<std::string>& params) {
    MIVAK_TRY(SqliteStatement statement,
              SqliteStatement::prepare(connection, sql, std::vector<SqlValue>(params.begin(), params.end())));
    MIVAK_TRY(bool has_row, statement.step());
    // Only the first row is read; later matches are ignored.
    if (!has_row) return std::optional<Row>();
    MIVAK_TRY(Row row, message_from_row(statement));
    return std::optional<Row>(std::move(row));
}

Result<bool> is_name_retired(SqliteConnection& connection, const std::string& first, const std::string& second) {
    // True when either name is retired.
    return query_has_row(connection, "SELECT 1 FROM retired_peers WHERE name IN (?, ?)", {first, second});
}

Result<Submission> submission_from_text(std::string_view text) {
    if (text == "not_submitted") return Submission::not_submitted;
    if (text == "submission_unknown") return Submission::submission_unknown;
    if (text == "submitted") return Submission::submitted;
    return CodedError::code("invalid_notification_result");
}

}  // namespace mivak
