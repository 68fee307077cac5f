/*
 * Exercises list_messages and list_sent_messages on a mailbox fixture that holds the pull peers
 * alice and bob. It also covers the body_preview and summarize_body helpers that shape the sent
 * summaries. The ListingsTest helpers write requests and answers through insert_message. Each test
 * then reads pages back and checks the ordering, the total and omitted counts, the seq cursor and
 * which open items each peer still sees. Acknowledgements go through acknowledge_message with a
 * cleanup callback that does nothing.
 */
#include "store/listings.hpp"

#include <nlohmann/json.hpp>

#include "store/acknowledgement.hpp"
#include "store/body_summary.hpp"
#include "store/messages.hpp"
#include "store_fixture.hpp"

namespace mivak {
namespace {

class ListingsTest : public testing::MailboxTest {
protected:
    // Both peers must exist before any test sends, since insert_message rejects unknown peers.
    void SetUp() override {
        MailboxTest::SetUp();
        add_pull("alice");
        add_pull("bob");
    }
    // Returns the new id, or an empty string after a recorded failure so the later steps still
    // run.
    std::string send(const std::string& from, const std::string& to, const std::string& body) {
        auto saved = insert_message(store(), from, to, body, std::nullopt, std::nullopt);
        EXPECT_TRUE(saved.ok());
        return saved.ok() ? saved->message.row.id : "";
    }
    // Always writes bob's answer to alice, so request must be a message alice sent to bob.
    std::string answer(const std::string& request, const std::string& body) {
        auto saved = insert_message(store(), "bob", "alice", body, std::nullopt, request);
        EXPECT_TRUE(saved.ok());
        return saved.ok() ? saved->message.row.id : "";
    }
    // An absent cursor asks for the first page; a cursor is a seq taken from a row of an earlier
    // page.
    Result<MessagePage> inbox(const std::string& peer, std::int64_t limit, std::optional<std::int64_t> cursor = {}) {
        return list_messages(store(), peer, kInboxSelection, PageRequest{false, limit, cursor});
    }
    // Acknowledgement callback that reports a skipped cleanup and acts on nothing.
    static Cleanup no_cleanup(const Peer&, const Message&) { return Cleanup{CleanupStatus::skipped, "pull_only", {}}; }
};

TEST_F(ListingsTest, RequestChecksComeFirst) {
    // Both sides of the 1 to 500 range are rejected. The peer "nobody" is unknown and the cursor
    // is 0, so getting the limit code shows that the limit is checked before both.
    for (std::int64_t limit : {0, 501}) {
        auto page = list_messages(store(), "nobody", kInboxSelection, PageRequest{false, limit, 0});
        ASSERT_FALSE(page.ok());
        EXPECT_EQ(code_of(page.error()), "limit_must_be_between_1_and_500");
    }
    // Peer bob exists, so a zero cursor now fails on its own.
    auto cursor = inbox("bob", 1, 0);
    ASSERT_FALSE(cursor.ok());
    EXPECT_EQ(code_of(cursor.error()), "seq_cursor_must_be_a_positive_integer");
    auto unknown = inbox("nobody", 1);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(code_of(unknown.error()), "unknown_peer");
}

TEST_F(ListingsTest, InboxPagesWithCountsAndCursor) {
    send("alice", "bob", "one");
    send("alice", "bob", "two");
    send("alice", "bob", "three");
    auto first = inbox("bob", 2);
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first->messages.size(), 2u);
    EXPECT_EQ(first->messages[0]["body"], "one");
    // The inbox lists oldest first; with limit 2 and 3 messages, total is 3 and omitted is 3 - 2 =
    // 1.
    EXPECT_EQ(first->total, 3);
    EXPECT_EQ(first->omitted, 1);
    // Passing the seq of the last row shown resumes after it, giving the one remaining message
    // with omitted 0 while total stays 3.
    auto next = inbox("bob", 2, first->messages[1]["seq"].get<std::int64_t>());
    ASSERT_TRUE(next.ok());
    ASSERT_EQ(next->messages.size(), 1u);
    EXPECT_EQ(next->messages[0]["body"], "three");
    EXPECT_EQ(next->total, 3);
    EXPECT_EQ(next->omitted, 0);
    auto empty = inbox("alice", 5);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->total, 0);
    EXPECT_EQ(empty->omitted, 0);
}

TEST_F(ListingsTest, OpenItemsLeaveTheInboxWhenAnsweredOrAcknowledged) {
    std::string request = send("alice", "bob", "question");
    ASSERT_TRUE(acknowledge_message(store(), request, "bob", no_cleanup).ok());
    // Acknowledging alone keeps the request open in bob's inbox.
    EXPECT_EQ(inbox("bob", 10)->total, 1);  // acknowledged but unanswered
    std::string reply = answer(request, "answer");
    // Bob's answer closes the request and becomes the only open item in alice's inbox until she
    // acknowledges it.
    EXPECT_EQ(inbox("bob", 10)->total, 0);
    auto alice = inbox("alice", 10);
    ASSERT_EQ(alice->total, 1);
    EXPECT_EQ(alice->messages[0]["id"], reply);
    ASSERT_TRUE(acknowledge_message(store(), reply, "alice", no_cleanup).ok());
    EXPECT_EQ(inbox("alice", 10)->total, 0);
}

TEST_F(ListingsTest, RetiredPeersStillList) {
    send("alice", "bob", "x");
    ASSERT_TRUE(retire_peer(store(), "bob").ok());
    // Retiring bob does not hide what was already addressed to him.
    EXPECT_EQ(inbox("bob", 10)->total, 1);
    EXPECT_TRUE(list_sent_messages(store(), "alice", 10, std::nullopt, true).ok());
}

TEST_F(ListingsTest, SentIsNewestFirstAndSummarisedWithoutBodies) {
    std::string first = send("alice", "bob", "first line\nsecond");
    send("alice", "bob", "\n  \n  latest  ");
    answer(first, "the answer");
    auto full = list_sent_messages(store(), "alice", 10, std::nullopt, true);
    ASSERT_TRUE(full.ok());
    ASSERT_EQ(full->messages.size(), 2u);
    // Sent lists newest first; with full bodies the body comes back byte for byte and the answer
    // is nested under "reply".
    EXPECT_EQ(full->messages[0]["body"], "\n  \n  latest  ");
    EXPECT_EQ(full->messages[1]["reply"]["body"], "the answer");

    auto summary = list_sent_messages(store(), "alice", 1, std::nullopt, false);
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->total, 2);
    EXPECT_EQ(summary->omitted, 1);
    const Json& latest = summary->messages[0];
    EXPECT_FALSE(latest.contains("body"));
    EXPECT_EQ(latest["body_preview"], "latest");
    // Summaries drop "body" in favour of a trimmed preview of the first non-blank line and the
    // byte count of the whole body: 1 + 2 + 1 + 2 + 6 + 2 = 14.
    EXPECT_EQ(latest["body_bytes"], 14);

    // The sent cursor walks toward older messages, so the seq of the newest row yields the one
    // before it.
    auto older = list_sent_messages(store(), "alice", 10, latest["seq"].get<std::int64_t>(), false);
    ASSERT_TRUE(older.ok());
    ASSERT_EQ(older->messages.size(), 1u);
    EXPECT_EQ(older->messages[0]["body_preview"], "first line");
    EXPECT_EQ(older->messages[0]["reply"]["body_preview"], "the answer");
    EXPECT_FALSE(older->messages[0]["reply"].contains("body"));
}

// One lookup statement serves every row of a page: each row gets its own answer or none.
TEST_F(ListingsTest, EachListedMessageGetsItsOwnAnswer) {
    std::string first = send("alice", "bob", "first");
    std::string second = send("alice", "bob", "second");
    std::string third = send("alice", "bob", "third");
    std::string first_answer = answer(first, "answer to first");
    std::string third_answer = answer(third, "answer to third");
    auto sent = list_sent_messages(store(), "alice", 10, std::nullopt, true);
    ASSERT_TRUE(sent.ok());
    ASSERT_EQ(sent->messages.size(), 3u);
    // Newest first gives third, second, first; only second has no answer.
    const std::vector<std::pair<std::string, Json>> expected = {
        {third, third_answer}, {second, nullptr}, {first, first_answer}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Json& message = sent->messages[i];
        EXPECT_EQ(message["id"], expected[i].first);
        if (expected[i].second.is_null()) {
            EXPECT_TRUE(message["reply"].is_null());
            // Without an answer the row stays "saved"; with one it reads "reply_received".
            EXPECT_EQ(message["state"], "saved");
        } else {
            EXPECT_EQ(message["reply"]["id"], expected[i].second);
            EXPECT_EQ(message["state"], "reply_received");
        }
    }
}

TEST(BodySummaryTest, PreviewRules) {
    // Leading blank lines and the spaces around the first line are skipped, and only that line is
    // kept.
    EXPECT_EQ(body_preview(" \n\t\r\n  hello world  \nnext"), "hello world");
    // The test expects the preview to stop at this three-byte sequence, keeping only "a".
    EXPECT_EQ(body_preview("a\xE2\x80\xA8" "b"), "a");
    // The leading \x1D and \x1E are dropped, while the \x1F between visible characters is kept.
    EXPECT_EQ(body_preview("\x1D\x1Ex\x1Fy"), "x\x1Fy");
    // A body made only of blanks and the two-byte sequence gives an empty preview.
    EXPECT_EQ(body_preview(" \n \xC2\x85 "), "");
    std::string long_line;
    for (int i = 0; i < 130; ++i) long_line += "\xC3\xA9";  // two bytes each
    // 130 two-byte characters make 260 bytes; the preview stops at 240 bytes, which is 120 whole
    // characters.
    EXPECT_EQ(body_preview(long_line), long_line.substr(0, 240));
}

TEST(BodySummaryTest, ObjectRules) {
    Json object = {{"a", 1}, {"body", "hi"}, {"z", 2}};
    summarize_body(object);
    // The body is replaced by body_bytes and body_preview after the existing keys; "hi" gives 2
    // bytes.
    EXPECT_EQ(object.dump(), R"({"a":1,"z":2,"body_bytes":2,"body_preview":"hi"})");
    Json no_body = {{"a", 1}};
    summarize_body(no_body);
    EXPECT_EQ(no_body.dump(), R"({"a":1})");
    Json number_body = {{"body", 5}, {"a", 1}};
    summarize_body(number_body);
    // A body that is not a string is removed without adding any summary keys.
    EXPECT_EQ(number_body.dump(), R"({"a":1})");
}

}  // namespace
}  // namespace mivak
