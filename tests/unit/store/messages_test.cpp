/*
 * Tests insert_message and load_message on a mailbox with the pull peers alice and bob. The cases
 * cover body size and blank checks, the order of the peer, self-send and id checks, and the
 * bookkeeping on a new row. They also cover idempotent retries under a client id, the rules for
 * answers and for retired peers, and the rejection of bad stored text. send writes a request and
 * answer writes a reply to a given request id, both through insert_message. fails_with reduces a
 * result to "ok" or its error code.
 */
#include "store/messages.hpp"

#include "uuid.hpp"

#include "store_fixture.hpp"

namespace mivak {
namespace {

class MessagesTest : public testing::MailboxTest {
protected:
    void SetUp() override {
        MailboxTest::SetUp();
        add_pull("alice");
        add_pull("bob");
    }

    Result<SavedMessage> send(const std::string& from, const std::string& to, const std::string& body,
                              const std::optional<std::string>& id = std::nullopt) {
        return insert_message(store(), from, to, body, id, std::nullopt);
    }
    Result<SavedMessage> answer(const std::string& from, const std::string& to, const std::string& body,
                                const std::string& request, const std::optional<std::string>& id = std::nullopt) {
        return insert_message(store(), from, to, body, id, request);
    }
    std::string fails_with(const Result<SavedMessage>& result) {
        return result.ok() ? "ok" : code_of(result.error());
    }
};

// A canonical lowercase id, used both as a client id and as an id that no stored message has.
const char* kId = "123e4567-e89b-42d3-a456-426614174000";

TEST_F(MessagesTest, BodyLimits) {
    // 32000 bytes is the largest allowed body, and one byte more fails.
    EXPECT_EQ(fails_with(send("alice", "bob", std::string(32000, 'x'))), "ok");
    EXPECT_EQ(fails_with(send("alice", "bob", std::string(32001, 'x'))), "message_must_be_1_to_32000_bytes");
    // A body of nothing but blanks fails with the same code as an empty one.
    EXPECT_EQ(fails_with(send("alice", "bob", " \t\r\n\xE3\x80\x80")), "message_must_be_1_to_32000_bytes");
    EXPECT_EQ(fails_with(send("alice", "bob", "")), "message_must_be_1_to_32000_bytes");
    auto padded = send("alice", "bob", "  hi \n");
    ASSERT_TRUE(padded.ok());
    // Blanks only matter for the emptiness check; the stored body is not trimmed.
    EXPECT_EQ(padded->message.row.body, "  hi \n");
}

TEST_F(MessagesTest, PeerChecksComeFirst) {
    // Peers are checked first, so "nobody" to "nobody" fails as unknown rather than as a
    // self-send.
    EXPECT_EQ(fails_with(send("alice", "nobody", "x")), "unknown_peer");
    EXPECT_EQ(fails_with(send("nobody", "nobody", "x")), "unknown_peer");
    EXPECT_EQ(fails_with(send("alice", "alice", "x")), "sender_and_recipient_must_differ");
    // The malformed id is reached only when both peers are valid and differ.
    EXPECT_EQ(fails_with(send("alice", "bob", "x", "not-a-uuid")), "invalid_uuid");
}

TEST_F(MessagesTest, NewRequestIsSavedWithItsBookkeeping) {
    auto saved = send("alice", "bob", "Please check this.");
    ASSERT_TRUE(saved.ok());
    EXPECT_TRUE(saved->created);
    const Row& row = saved->message.row;
    // The generated id is already in the form that parse_uuid returns.
    EXPECT_EQ(*parse_uuid(row.id), row.id);
    EXPECT_EQ(row.submission, Submission::not_submitted);
    // The pull recipient gives the detail "pull_only", while the native recipient below gets none.
    EXPECT_EQ(row.notification_detail, "pull_only");
    EXPECT_EQ(saved->message.state, MessageState::saved);
    EXPECT_GT(row.seq, 0);
}

TEST_F(MessagesTest, IdenticalRetryInAnyIdFormReturnsTheStoredMessage) {
    // The braced uppercase form without hyphens is stored as the lowercase hyphenated kId.
    auto first = send("alice", "bob", "hello", "{123E4567E89B42D3A456426614174000}");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->message.row.id, kId);
    auto retry = send("alice", "bob", "hello", kId);
    ASSERT_TRUE(retry.ok());
    EXPECT_FALSE(retry->created);
    // The same sender, recipient and body under the same id return the stored message and write no
    // second row.
    EXPECT_EQ(retry->message, first->message);
    EXPECT_EQ(raw_query(db_path(), "SELECT count(*) FROM messages"), "1");
    // Reusing the id with another body, or in the reverse direction, is a conflict.
    EXPECT_EQ(fails_with(send("alice", "bob", "other", kId)), "message_id_conflict");
    EXPECT_EQ(fails_with(send("bob", "alice", "hello", kId)), "message_id_conflict");
}

TEST_F(MessagesTest, AnswersFollowTheirRules) {
    auto request = send("alice", "bob", "question");
    ASSERT_TRUE(request.ok());
    const std::string request_id = request->message.row.id;
    // kId names no stored message.
    EXPECT_EQ(fails_with(answer("bob", "alice", "a", kId)), "unknown_request");
    // Only the request's recipient may answer, and only to its sender.
    EXPECT_EQ(fails_with(answer("alice", "bob", "a", request_id)), "reply_address_mismatch");

    auto first = answer("bob", "alice", "the answer", request_id);
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(first->created);
    EXPECT_EQ(first->message.row.in_reply_to, request_id);

    // A request keeps one answer; a retry with the same body returns it under the first id, even
    // though a new id was passed.
    auto again = answer("bob", "alice", "the answer", request_id, kId);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->created);
    EXPECT_EQ(again->message.row.id, first->message.row.id);
    // A different body never replaces the stored answer.
    EXPECT_EQ(fails_with(answer("bob", "alice", "another", request_id)), "reply_conflict_existing_answer_preserved");
    // An answer cannot itself be answered.
    EXPECT_EQ(fails_with(answer("alice", "bob", "x", first->message.row.id)), "reply_requires_a_request");

    auto connection = open_connection(store());
    ASSERT_TRUE(connection.ok());
    // Loaded from alice's side, the request shows the reply and the reply_received state.
    auto loaded = load_message(*connection, request_id, std::string("alice"));
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->state, MessageState::reply_received);
    EXPECT_EQ(loaded->reply->body, "the answer");
}

TEST_F(MessagesTest, RetiredPeersAndRequests) {
    auto before = send("alice", "bob", "saved before", kId);
    ASSERT_TRUE(before.ok());
    ASSERT_TRUE(retire_peer(store(), "bob").ok());
    // A retired peer can neither send nor receive new messages.
    EXPECT_EQ(fails_with(send("alice", "bob", "new")), "peer_retired");
    EXPECT_EQ(fails_with(send("bob", "alice", "new")), "peer_retired");
    // An identical retry of a message saved before retirement still returns the stored row.
    auto retry = send("alice", "bob", "saved before", kId);
    ASSERT_TRUE(retry.ok());
    EXPECT_FALSE(retry->created);
    // Answering a request from before retirement is still allowed, even from the retired peer.
    EXPECT_EQ(fails_with(answer("bob", "alice", "answer from retired", kId)), "ok");
}

TEST_F(MessagesTest, NativeRecipientHasNoDetail) {
    add_native("nat", "11111111-1111-4111-8111-111111111111");
    auto saved = send("alice", "nat", "x");
    ASSERT_TRUE(saved.ok());
    EXPECT_FALSE(saved->message.row.notification_detail.has_value());
}

TEST_F(MessagesTest, LoadMessageChecksThePeer) {
    auto saved = send("alice", "bob", "x");
    ASSERT_TRUE(saved.ok());
    add_pull("carol");
    auto connection = open_connection(store());
    ASSERT_TRUE(connection.ok());
    auto other = load_message(*connection, saved->message.row.id, std::string("carol"));
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(code_of(other.error()), "message_not_addressed_to_peer");
    // Without a peer, the address check is skipped.
    EXPECT_TRUE(load_message(*connection, saved->message.row.id, std::nullopt).ok());
    auto missing = load_message(*connection, kId, std::nullopt);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(code_of(missing.error()), "unknown_message");
}

TEST_F(MessagesTest, StoredTextsAreChecked) {
    EXPECT_EQ(submission_from_text("submitted").ok(), true);
    // Stored texts must match exactly, so a difference in case is rejected.
    auto upper = submission_from_text("SUBMITTED");
    ASSERT_FALSE(upper.ok());
    EXPECT_EQ(code_of(upper.error()), "invalid_notification_result");

    auto saved = send("alice", "bob", "x");
    ASSERT_TRUE(saved.ok());
    // Overwrites the body with a one-byte blob cast to text; loading it must then fail instead of
    // returning that text.
    raw_exec(db_path(), "UPDATE messages SET body=CAST(X'C3' AS TEXT)");
    auto connection = open_connection(store());
    ASSERT_TRUE(connection.ok());
    auto bad = load_message(*connection, saved->message.row.id, std::nullopt);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(code_of(bad.error()), "database_unavailable");
}

}  // namespace
}  // namespace mivak
