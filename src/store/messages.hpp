// Saving requests and answers exactly once, and reading a message with its answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "store/mailbox.hpp"
#include "store/records.hpp"
#include "store/sqlite.hpp"

namespace mivak {

inline constexpr std::size_t kMaxBodyBytes = 32000;

// A saved message, and whether this call inserted it (false for an identical retry).
struct SavedMessage {
    Message message;
    bool created = false;
};

// Saves a request (no in_reply_to) or the answer to one in one BEGIN IMMEDIATE transaction;
// an identical retry returns the stored message. Sets this thread's BusyMode to patient once
// the transaction has begun.
Result<SavedMessage> insert_message(const Store& store, const std::string& sender, const std::string& recipient,
                                    const std::string& body, const std::optional<std::string>& id,
                                    const std::optional<std::string>& in_reply_to);

// The message with its answer; a given peer must be its sender or recipient.
Result<Message> load_message(SqliteConnection& connection, const std::string& id, const std::optional<std::string>& peer);

// The row as a Message with its answer attached.
Result<Message> load_reply(SqliteConnection& connection, Row row);

// Looks up the answers of several rows with one prepared statement, rebound for each row.
class ReplyLookup {
public:
    static Result<ReplyLookup> prepare(SqliteConnection& connection);
    // The row as a Message with its answer attached, as load_reply gives it.
    Result<Message> attach(Row row);

private:
    explicit ReplyLookup(SqliteStatement statement) : statement_(std::move(statement)) {}
    SqliteStatement statement_;
};

// Maps a row selecting every column of messages.
Result<Row> message_from_row(const SqliteStatement& row);

// The first row of a query selecting every column of messages, or nothing.
Result<std::optional<Row>> query_message_rows(SqliteConnection& connection, std::string_view sql,
                                              const std::vector<std::string>& params);

// Whether either name has a retired_peers row.
Result<bool> is_name_retired(SqliteConnection& connection, const std::string& first, const std::string& second);

// "not_submitted", "submission_unknown", "submitted"; else "invalid_notification_result".
Result<Submission> submission_from_text(std::string_view text);

}  // namespace mivak
