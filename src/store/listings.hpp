// Pages of a peer's inbox and of the messages it sent, with their counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "store/mailbox.hpp"
#include "store/records.hpp"
#include "store/sqlite.hpp"

namespace mivak {

// The open items of a peer: unanswered requests to it and unacknowledged answers to it.
inline constexpr const char* kInboxSelection =
    "m.recipient=? AND\n"
    "            ((m.in_reply_to IS NULL AND NOT EXISTS (SELECT 1 FROM messages r WHERE r.in_reply_to=m.id)) OR\n"
    "             (m.in_reply_to IS NOT NULL AND m.ack_at IS NULL))";

inline constexpr const char* kSentSelection = "m.sender=?";

struct PageRequest {
    bool newest_first = false;
    std::int64_t limit = 0;               // 1 to 500
    std::optional<std::int64_t> cursor;  // a seq, at least 1
};

// Reads the paging arguments as a command line gives them: `limit` and the cursor (--after-seq
// of inbox, --before-seq of sent) as signed decimal integers, an optional sign included. Both
// texts are read before either range is checked: "limit_must_be_between_1_and_500",
// "seq_cursor_must_be_a_positive_integer".
Result<PageRequest> read_page_request(bool newest_first, const std::string& limit,
                                      const std::optional<std::string>& cursor);

// One page of the messages matching `clause` (an SQL condition on alias m with one "?" for the
// peer name), with its total and the count beyond the page.
Result<MessagePage> list_messages(const Store& store, const std::string& peer, std::string_view clause,
                                  const PageRequest& request);

// The same page on an open connection, in one read transaction that is never committed:
// `params` are the values of the clause's parameters in order.
Result<MessagePage> read_message_page(SqliteConnection& connection, std::string_view clause,
                                      const std::vector<SqlValue>& params, const PageRequest& request);

// SELECT COUNT(*) FROM messages m WHERE <clause><suffix>.
Result<std::int64_t> count_messages(SqliteConnection& connection, std::string_view clause, std::string_view suffix,
                                    const std::vector<SqlValue>& params);

// The message objects of the rows, each with its answer attached.
Result<std::vector<Json>> load_replies(SqliteConnection& connection, std::vector<Row> rows);

// The messages the peer sent, newest first; without bodies each body (and its answer's) is
// summarised.
Result<MessagePage> list_sent_messages(const Store& store, const std::string& actor, std::int64_t limit,
                                       const std::optional<std::int64_t>& before_seq, bool bodies);

}  // namespace mivak
