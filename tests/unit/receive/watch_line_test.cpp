/*
 * Tests the receiving side of a watch stream: take_watch_line frames raw bytes into lines,
 * is_ready_event spots the bound peer's ready event, read_watch_message validates message events,
 * and the tests also cover the notification text, the retry backoff and judge_mailbox_check's
 * reading of a show result. For the mailbox checks, helpers build a show document and a reply row
 * with defaults and let each case override top-level keys. They wrap the result as a tool result
 * and turn the verdict or error into one string, so each table row states only its difference and
 * the expected outcome.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapters/codex/receive/mailbox_check.hpp"
#include "adapters/codex/receive/watch_line.hpp"
#include "adapters/codex/receive/watch_supervisor.hpp"

namespace mivak {
namespace {

using Kind = WatchLineTake::Kind;
const char* const id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// take_watch_line removes a complete line from the front of the buffer and returns it without its
// line feed, so the second call sees only the unterminated fragment and reports NeedMore.
TEST(TakeWatchLine, FramesLinesWithinTheLimit) {
    std::string buffer = "{\"a\":1}\n{\"b\"";
    WatchLineTake first = take_watch_line(buffer, false);
    EXPECT_EQ(first.kind, Kind::Line);
    EXPECT_EQ(first.text, "{\"a\":1}");
    EXPECT_EQ(take_watch_line(buffer, false).kind, Kind::NeedMore);
    EXPECT_EQ(take_watch_line(buffer, true).kind, Kind::End);  // a final fragment ends the stream
    std::string empty;
    // An empty buffer at the end of the stream is End as well.
    EXPECT_EQ(take_watch_line(empty, true).kind, Kind::End);

    struct Case {
        std::size_t bytes;  // with the line feed
        Kind kind;
    } cases[] = {{16384, Kind::Line}, {16385, Kind::TooLarge}, {40000, Kind::TooLarge}};
    for (const auto& c : cases) {
        std::string line = std::string(c.bytes - 1, 'x') + "\n";
        EXPECT_EQ(take_watch_line(line, false).kind, c.kind) << c.bytes;
    }
    // Too large is known before the line feed arrives; 16384 bytes without one may still end.
    std::string waiting(16384, 'x');
    EXPECT_EQ(take_watch_line(waiting, false).kind, Kind::NeedMore);
    waiting += "x";
    EXPECT_EQ(take_watch_line(waiting, false).kind, Kind::TooLarge);

    // A line that frames correctly but holds a byte that is not valid UTF-8 is reported as NotUtf8
    // instead of Line.
    std::string invalid = "{\"a\":\"\xff\"}\n";
    EXPECT_EQ(take_watch_line(invalid, false).kind, Kind::NotUtf8);
}

// A ready event must be a JSON object whose event is "ready" and whose peer equals the given peer;
// extra keys are ignored, while a missing peer or a non-object fails.
TEST(ReadyEvent, NamesTheBoundPeer) {
    EXPECT_TRUE(is_ready_event(Json{{"event", "ready"}, {"peer", "bob"}, {"more", 1}}, "bob"));
    EXPECT_FALSE(is_ready_event(Json{{"event", "ready"}, {"peer", "alice"}}, "bob"));
    EXPECT_FALSE(is_ready_event(Json{{"event", "message"}, {"peer", "bob"}}, "bob"));
    EXPECT_FALSE(is_ready_event(Json{{"event", "ready"}}, "bob"));
    EXPECT_FALSE(is_ready_event(Json::array({"ready", "bob"}), "bob"));
}

// The table shows the order of checks. A non-object, or a missing or non-string id, is reported
// first, even for a ready event. Next, a wrong event name or a seq that is not a non-negative JSON
// integer within signed 64 bits gives Invalid watch message, even when the id is also bad. Only
// then is the id parsed, so "nope" yields invalid_uuid. Upper-case, braced and urn forms are still
// refused, so the id must already be canonical.
TEST(WatchMessage, ChecksInTheOrderOfItsErrors) {
    struct Case {
        std::string line;
        std::string error;  // empty: accepted
    } cases[] = {
        {R"({"event":"message","id":")" + std::string(id) + R"(","seq":3,"notification":"x"})", ""},
        {R"({"event":"message","seq":3})", "Watch message ID missing"},
        {R"({"event":"ready","peer":"bob"})", "Watch message ID missing"},
        {R"({"event":"message","id":7,"seq":3})", "Watch message ID missing"},
        {R"([1,2])", "Watch message ID missing"},
        {R"({"event":"messages","id":"not a uuid","seq":3})", "Invalid watch message"},
        {R"({"event":"message","id":")" + std::string(id) + R"(","seq":-1})", "Invalid watch message"},
        {R"({"event":"message","id":")" + std::string(id) + R"(","seq":1.0})", "Invalid watch message"},
        {R"({"event":"message","id":")" + std::string(id) + R"(","seq":"1"})", "Invalid watch message"},
        {R"({"event":"message","id":")" + std::string(id) + R"(","seq":9223372036854775808})",
         "Invalid watch message"},
        {R"({"event":"message","id":"nope","seq":1})", "invalid_uuid"},
        {R"({"event":"message","id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","seq":1})", "Invalid watch message"},
        {R"({"event":"message","id":"{7c9e6679-7425-40de-944b-e07fc1f90ae7}","seq":1})", "Invalid watch message"},
        {R"({"event":"message","id":"urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7","seq":1})",
         "Invalid watch message"},
    };
    // Each line is parsed as ordinary JSON, so every error comes from read_watch_message; the
    // accepted case checks that id and seq come back as sent.
    for (const auto& c : cases) {
        auto read = read_watch_message(Json::parse(c.line));
        if (c.error.empty()) {
            ASSERT_TRUE(read.ok()) << c.line;
            EXPECT_EQ(read->id, id);
            EXPECT_EQ(read->seq, 3);
        } else {
            ASSERT_FALSE(read.ok()) << c.line;
            EXPECT_EQ(error_code(read.error()), c.error) << c.line;
        }
    }
}

// The notification opens with a bracketed header line naming the message id, names it again as the
// argument of a show call, and ends without a line feed.
TEST(RemoteNotification, NamesTheIdTwiceAndEndsWithoutALineFeed) {
    std::string text = remote_notification_text(id);
    // rfind from position 0 can only match at the start, so this checks a prefix.
    EXPECT_EQ(text.rfind("[mivakorum remote notification; message " + std::string(id) + "]\n", 0), 0u);
    EXPECT_NE(text.find(R"(with args ["show",")" + std::string(id) + R"("] to read current state.)"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("before repeating work."));
}

TEST(RetryDelay, DoublesUpToThirtySeconds) {
    std::vector<long> delays;
    auto delay = first_retry_delay;
    // Starting from first_retry_delay, next_retry_delay doubles the delay in seconds and caps it
    // at 30: 16 doubles to 32, which is cut to 30, and it stays there.
    for (int i = 0; i < 8; ++i, delay = next_retry_delay(delay)) delays.push_back(delay.count());
    EXPECT_EQ(delays, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

// Builds the structured result of a show call for the watched message (seq 3, alice to bob,
// unacknowledged, no reply); each key in changes replaces or adds a top-level key.
Json message_document(Json changes) {
    Json message = {{"seq", 3},          {"id", id},          {"sender", "alice"},   {"recipient", "bob"},
                    {"in_reply_to", nullptr}, {"body", "hi"}, {"created_at", 1.5},   {"ack_at", nullptr},
                    {"submission", "not_submitted"}, {"notification_detail", nullptr}, {"reply", nullptr},
                    {"state", "saved"},  {"next_action", "x"}};
    for (auto& [key, value] : changes.items()) message[key] = value;
    return message;
}

// exit_code is a Json value so cases can pass 0.0 or null and see them refused like a non-zero
// code.
mcp::ToolResult check_result(Json document, Json exit_code = 0, bool is_error = false) {
    return mcp::command_result(std::move(exit_code), std::move(document), is_error);
}

// A reply from bob to alice pointing back at the watched id, which judge_mailbox_check accepts as
// the answer.
Json reply_row(Json changes = Json::object()) {
    Json reply = {{"seq", 4},          {"id", "0b9e6679-7425-40de-944b-e07fc1f90ae7"},
                  {"sender", "bob"},   {"recipient", "alice"},
                  {"in_reply_to", id}, {"body", "done"},
                  {"created_at", 2.5}, {"ack_at", nullptr},
                  {"submission", "not_submitted"}, {"notification_detail", nullptr}};
    for (auto& [key, value] : changes.items()) reply[key] = value;
    return reply;
}

// Judges against recipient bob, the watched id and seq 3, matching message_document's defaults; an
// error becomes its code text and any verdict other than open or completed is spelled unavailable.
std::string verdict_of(const mcp::ToolResult& result) {
    auto verdict = judge_mailbox_check(result, "bob", id, 3);
    if (!verdict) return std::string(error_code(verdict.error()));
    switch (*verdict) {
        case CheckVerdict::open: return "open";
        case CheckVerdict::completed: return "completed";
        default: return "unavailable";
    }
}

// A request with no in_reply_to completes once a reply is present and stays open after
// acknowledgement alone, while an answer with in_reply_to set completes on acknowledgement. A
// connector failure is the verdict unavailable, not an error, and every other malformed result is
// an error naming what was wrong.
TEST(MailboxCheck, JudgesTheShowResult) {
    Json no_object = Json::object();
    no_object["in_reply_to"] = nullptr;
    Json without_state = message_document({});
    without_state.erase("state");
    // A missing reply key is refused, while a null reply is an open request, so the key must be
    // present even when there is no reply.
    Json missing_reply = message_document({});
    missing_reply.erase("reply");
    struct Case {
        std::string name;
        mcp::ToolResult result;
        std::string verdict;
    } cases[] = {
        {"open request", check_result(message_document({})), "open"},
        {"answered request", check_result(message_document({{"reply", reply_row()}})), "completed"},
        {"acknowledged request", check_result(message_document({{"ack_at", 9.0}})), "open"},
        {"open answer", check_result(message_document({{"in_reply_to", "1b9e6679-7425-40de-944b-e07fc1f90ae7"}})),
         "open"},
        {"acknowledged answer",
         check_result(message_document({{"in_reply_to", "1b9e6679-7425-40de-944b-e07fc1f90ae7"}, {"ack_at", 9.0}})),
         "completed"},
        {"connector failure", mcp::failure_text("Remote mailbox connection failed"), "unavailable"},
        {"plain text", mcp::text_result("{}", false), "Mailbox check returned no structured result"},
        {"error with structure", check_result(message_document({}), 0, true),
         "Mailbox rejected the message check; inspect the fixed endpoint"},
        {"exit 2", check_result(message_document({}), 2),
         "Mailbox rejected the message check; inspect the fixed endpoint"},
        {"exit 0.0", check_result(message_document({}), 0.0),
         "Mailbox rejected the message check; inspect the fixed endpoint"},
        {"exit null", check_result(message_document({}), nullptr),
         "Mailbox rejected the message check; inspect the fixed endpoint"},
        {"no message", check_result(Json("text")), "Mailbox check omitted message state"},
        {"no reply key", check_result(missing_reply), "Mailbox check omitted message state"},
        {"no state", check_result(without_state), "missing field `state`"},
        {"other id", check_result(message_document({{"id", "1b9e6679-7425-40de-944b-e07fc1f90ae7"}})),
         "Mailbox check differs from the watched message or recipient"},
        {"other recipient", check_result(message_document({{"recipient", "carol"}})),
         "Mailbox check differs from the watched message or recipient"},
        {"other seq", check_result(message_document({{"seq", 4}})),
         "Mailbox check differs from the watched message or recipient"},
        {"reply to another", check_result(message_document({{"reply", reply_row({{"in_reply_to", nullptr}})}})),
         "Mailbox check returned an unrelated reply"},
        {"reply by another", check_result(message_document({{"reply", reply_row({{"sender", "carol"}})}})),
         "Mailbox check returned an unrelated reply"},
        {"reply to a third", check_result(message_document({{"reply", reply_row({{"recipient", "carol"}})}})),
         "Mailbox check returned an unrelated reply"},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict_of(c.result), c.verdict) << c.name;
}

}  // namespace
}  // namespace mivak
