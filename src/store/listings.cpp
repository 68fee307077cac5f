/*
 * Reads pages of messages ordered by seq. read_page_request turns command-line texts into a
 * checked PageRequest. read_message_page then counts every match, fetches one page past the cursor
 * and counts what lies beyond it, all in one read transaction, and attaches each row's answer
 * through load_replies. Callers pass an SQL condition on alias m and its parameter values, which
 * the queries extend with the seq bound and the limit.
 */
#include "store/listings.hpp"

#include <charconv>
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

// A decimal signed 64-bit integer: an optional "+" or "-", then digits, nothing else.
std::optional<std::int64_t> parse_decimal_i64(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // After the sign only digits may remain, so "", "+", " 5" and "1e3" are refused before
    // from_chars runs.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Parse the magnitude as unsigned so that the most negative value fits.
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // A digit string beyond the uint64 range fails here as out of range.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (negative) {
        // Negative magnitudes may reach INT64_MAX + 1, so "-9223372036854775808" parses while
        // "9223372036854775808" does not.
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// The clause's parameters followed by `more`.
std::vector<SqlValue> with_values(std::vector<SqlValue> params, std::initializer_list<SqlValue> more) {
    // The clause's own values come first because its placeholders precede the bound and limit
    // placeholders in the SQL.
    params.insert(params.end(), more);
    return params;
}

Result<std::vector<Row>> page_rows(SqliteConnection& connection, std::string_view clause,
                                   const std::vector<SqlValue>& params, std::string_view comparison,
                                   std::string_view order, std::int64_t bound, std::int64_t limit) {
    // The clause is joined to the seq test by AND without parentheses; both selections keep any OR
    // inside parentheses, so the bound applies to every match.
    const std::string sql = "SELECT * FROM messages m WHERE " + std::string(clause) + " AND m.seq " +
                            std::string(comparison) + " ? ORDER BY m.seq " + std::string(order) + " LIMIT ?";
    MIVAK_TRY(SqliteStatement statement,
              SqliteStatement::prepare(connection, sql, with_values(params, {bound, limit})));
    std::vector<Row> rows;
    for (;;) {
        MIVAK_TRY(bool has_row, statement.step());
        if (!has_row) return rows;
        MIVAK_TRY(Row row, message_from_row(statement));
        rows.push_back(std::move(row));
    }
}

}  // namespace

Result<PageRequest> read_page_request(bool newest_first, const std::string& limit,
                                      const std::optional<std::string>& cursor) {
    PageRequest request{newest_first, 0, std::nullopt};
    auto parsed_limit = parse_decimal_i64(limit);
    if (!parsed_limit) return CodedError::code("limit_must_be_between_1_and_500");
    request.limit = *parsed_limit;
    // Both texts are parsed before check_page_request, so limit "0" with cursor "x" fails with the
    // cursor's code.
    if (cursor) {
        request.cursor = parse_decimal_i64(*cursor);
        if (!request.cursor) return CodedError::code("seq_cursor_must_be_a_positive_integer");
    }
    MIVAK_TRY_STATUS(check_page_request(request));
    return request;
}

Result<MessagePage> read_message_page(SqliteConnection& connection, std::string_view clause,
                                      const std::vector<SqlValue>& params, const PageRequest& request) {
    const std::string_view comparison = request.newest_first ? "<" : ">";
    const std::string_view order = request.newest_first ? "DESC" : "ASC";
    // With no cursor the bound lets every seq through: below INT64_MAX going newest first, above 0
    // going oldest first.
    const std::int64_t bound =
        request.cursor.value_or(request.newest_first ? std::numeric_limits<std::int64_t>::max() : 0);
    // One transaction makes the total, the page and the omitted count read the same snapshot even
    // while others write.
    MIVAK_TRY(SqliteTransaction transaction, SqliteTransaction::begin(connection, "BEGIN DEFERRED"));
    MessagePage page;
    MIVAK_TRY(page.total, count_messages(connection, clause, "", params));
    MIVAK_TRY(std::vector<Row> rows, page_rows(connection, clause, params, comparison, order, bound, request.limit));
    // Example: seqs 1 to 10, newest first, limit 3: the page is 10, 9, 8 and omitted counts seq <
    // 8, giving 7.
    if (!rows.empty()) {
        MIVAK_TRY(page.omitted, count_messages(connection, clause, " AND m.seq " + std::string(comparison) + " ?",
                                               with_values(params, {rows.back().seq})));
    }
    MIVAK_TRY(page.messages, load_replies(connection, std::move(rows)));
    // Nothing was written, so the read transaction is ended without commit.
    transaction.rollback();
    return page;
}

Result<MessagePage> list_messages(const Store& store, const std::string& peer, std::string_view clause,
                                  const PageRequest& request) {
    MIVAK_TRY_STATUS(check_page_request(request));
    MIVAK_TRY_STATUS(open_and_load_peer(store, peer));
    MIVAK_TRY(SqliteConnection connection, open_connection(store));
    // The peer name is the only parameter, so the clause must hold exactly one placeholder.
    return read_message_page(connection, clause, {peer}, request);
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
    // An empty page returns before preparing the answer statement.
    if (rows.empty()) return messages;
    // One prepared statement is reset and reused for every row.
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
    // Summarising happens after paging, so total and omitted are unaffected.
    if (!bodies) strip_listed_bodies(page.messages);
    return page;
}

}  // namespace mivak
