#include "store/listings.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "store/body_summary.hpp"
#include "store/messages.hpp"
#include "store/peers.hpp"
#include "store/record_json.hpp"

namespace mivak {

namespace {

constexpr std::int64_t kMaxLimit = 500;

Status check_page_request(const PageRequest& request) {
    if (request.limit < 1 || request.limit > kMaxLimit) return CodedError::code("limit_must_be_between_1_and_500");
    if (request.cursor && *request.cursor < 1) return CodedError::code("seq_cursor_must_be_a_positive_integer");
    return {};
}

Result<std::vector<Row>> page_rows(SqliteConnection& connection, const std::string& peer, std::string_view clause,
                                   std::string_view comparison, std::string_view order, std::int64_t bound,
                                   std::int64_t limit) {
    const std::string sql = "SELECT * FROM messages m WHERE " + std::string(clause) + " AND m.seq " +
                            std::string(comparison) + " ? ORDER BY m.seq " + std::string(order) + " LIMIT ?";
    MIVAK_TRY(SqliteStatement statement, SqliteStatement::prepare(connection, sql, {peer, bound, limit}));
    std::vector<Row> rows;
    for (;;) {
        MIVAK_TRY(bool has_row, statement.step());
        if (!has_row) return rows;
        MIVAK_TRY(Row row, message_from_row(statement));
        rows.push_back(std::move(row));
    }
}

Result<MessagePage> read_page(SqliteConnection& connection, const std::string& peer, std::string_view clause,
                              const PageRequest& request) {
    const std::string_view comparison = request.newest_first ? "<" : ">";
    const std::string_view order = request.newest_first ? "DESC" : "ASC";
    const std::int64_t bound =
        request.cursor.value_or(request.newest_first ? std::numeric_limits<std::int64_t>::max() : 0);
    MIVAK_TRY(SqliteTransaction transaction, SqliteTransaction::begin(connection, "BEGIN DEFERRED"));
    MessagePage page;
    MIVAK_TRY(page.total, count_messages(connection, clause, "", {peer}));
    MIVAK_TRY(std::vector<Row> rows, page_rows(connection, peer, clause, comparison, order, bound, request.limit));
    if (!rows.empty()) {
        MIVAK_TRY(page.omitted, count_messages(connection, clause, " AND m.seq " + std::string(comparison) + " ?",
                                               {peer, rows.back().seq}));
    }
    MIVAK_TRY(page.messages, load_replies(connection, std::move(rows)));
    transaction.rollback();
    return page;
}

}  // namespace

Result<MessagePage> list_messages(const Store& store, const std::string& peer, std::string_view clause,
                                  const PageRequest& request) {
    MIVAK_TRY_STATUS(check_page_request(request));
    MIVAK_TRY_STATUS(open_and_load_peer(store, peer));
    MIVAK_TRY(SqliteConnection connection, open_connection(store));
    return read_page(connection, peer, clause, request);
}

Result<std::int64_t> count_messages(SqliteConnection& connection, std::string_view clause, std::string_view suffix,
                                    const std::vector<SqlValue>& params) {
    const std::string sql = "SELECT COUNT(*) FROM messages m WHERE " + std::string(clause) + std::string(suffix);
    MIVAK_TRY(SqliteStatement statement, SqliteStatement::prepare(connection, sql, params));
    MIVAK_TRY(bool has_row, statement.step());
    if (!has_row) return CodedError::db_layer("COUNT returned no row");
    return statement.column_int64(0);
}

Result<std::vector<Json>> load_replies(SqliteConnection& connection, std::vector<Row> rows) {
    std::vector<Json> messages;
    messages.reserve(rows.size());
    if (rows.empty()) return messages;
    MIVAK_TRY(ReplyLookup lookup, ReplyLookup::prepare(connection));
    for (auto& row : rows) {
        MIVAK_TRY(Message message, lookup.attach(std::move(row)));
        messages.push_back(message_row_json(message));
    }
    return messages;
}

Result<MessagePage> list_sent_messages(const Store& store, const std::string& actor, std::int64_t limit,
                                       const std::optional<std::int64_t>& before_seq, bool bodies) {
    MIVAK_TRY(MessagePage page, list_messages(store, actor, kSentSelection, PageRequest{true, limit, before_seq}));
    if (!bodies) {
        for (auto& message : page.messages) {
            auto reply = message.find("reply");
            if (reply != message.end() && reply->is_object()) summarize_body(*reply);
            summarize_body(message);
        }
    }
    return page;
}

}  // namespace mivak
