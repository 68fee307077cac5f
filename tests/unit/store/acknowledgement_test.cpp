/*
 * Tests acknowledge_message and clean_up_notification on a mailbox fixture that holds pull peers
 * alice and bob and one message from alice to bob. The callback it uses counts calls and reports a
 * skipped pull_only cleanup.
 */
#include "store/acknowledgement.hpp"

#include "store/messages.hpp"
#include "store_fixture.hpp"

namespace mivak {
namespace {

class AcknowledgementTest : public testing::MailboxTest {
protected:
    void SetUp() override {
        MailboxTest::SetUp();
        add_pull("alice");
        add_pull("bob");
        auto saved = insert_message(store(), "alice", "bob", "x", std::nullopt, std::nullopt);
        ASSERT_TRUE(saved.ok());
        id_ = saved->message.row.id;
    }
    RemovalCallback counting_callback() {
        return [this](const Peer& peer, const Message& message) {
            ++calls_;
            // The callback is handed the recipient peer of the message it cleans up.
            EXPECT_EQ(peer.name, message.row.recipient);
            return Cleanup{CleanupStatus::skipped, "pull_only", std::nullopt};
        };
    }
    std::string id_;
    int calls_ = 0;
};

TEST_F(AcknowledgementTest, FirstAcknowledgementTimeIsKept) {
    auto first = acknowledge_message(store(), id_, "bob", counting_callback());
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first->row.ack_at.has_value());
    EXPECT_EQ(first->notification_cleanup, (Cleanup{CleanupStatus::skipped, "pull_only", std::nullopt}));
    auto second = acknowledge_message(store(), id_, "bob", counting_callback());
    ASSERT_TRUE(second.ok());
    // A repeated acknowledgement keeps the first time, yet the cleanup callback runs on each call,
    // hence two calls.
    EXPECT_EQ(second->row.ack_at, first->row.ack_at);
    EXPECT_EQ(calls_, 2);
}

TEST_F(AcknowledgementTest, OnlyTheRecipientCanAcknowledge) {
    // The sender, an unknown id and an outside peer all get the same code, and the callback never
    // runs.
    for (const auto& [id, actor] : {std::pair<std::string, std::string>{id_, "alice"},
                                    {"123e4567-e89b-42d3-a456-426614174000", "bob"}, {id_, "carol"}}) {
        auto result = acknowledge_message(store(), id, actor, counting_callback());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(code_of(result.error()), "only_recipient_can_ack");
    }
    EXPECT_EQ(calls_, 0);
}

TEST_F(AcknowledgementTest, CleanupRules) {
    auto connection = open_connection(store());
    ASSERT_TRUE(connection.ok());
    auto message = load_message(*connection, id_, std::nullopt);
    ASSERT_TRUE(message.ok());
    // An unacknowledged message comes back unchanged without calling back.
    Message unchanged = clean_up_notification(store(), *message, counting_callback());
    EXPECT_EQ(unchanged, *message);
    EXPECT_EQ(calls_, 0);

    Message acknowledged = *message;
    acknowledged.row.ack_at = 1.0;
    acknowledged.row.recipient = "ghost";
    Message unknown = clean_up_notification(store(), acknowledged, counting_callback());
    // With an acknowledgement but a recipient that matches no peer, cleanup is unknown with
    // unknown_peer and no callback.
    EXPECT_EQ(unknown.notification_cleanup, (Cleanup{CleanupStatus::unknown, "unknown_peer", std::nullopt}));

    // Against a store whose database file was never created, the detail is
    // notification_state_unavailable.
    Store gone{dir() / "gone.sqlite3", false};
    Message unavailable = clean_up_notification(gone, acknowledged, counting_callback());
    EXPECT_EQ(unavailable.notification_cleanup->detail, "notification_state_unavailable");
    EXPECT_EQ(calls_, 0);
}

TEST(NotificationStateErrorTest, OnlyCodesPassThrough) {
    // Only a plain code error keeps its code; system, I/O, database and interrupted errors all
    // become notification_state_unavailable.
    EXPECT_EQ(error_code(notification_state_error(CodedError::code("unknown_peer"))), "unknown_peer");
    for (const auto& error : {CodedError::system("os_error"), CodedError::io(2), CodedError::db(5, "busy"),
                              CodedError::interrupted()})
        EXPECT_EQ(error_code(notification_state_error(error)), "notification_state_unavailable");
}

}  // namespace
}  // namespace mivak
