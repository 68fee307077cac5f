/*
 * Exercises begin_native_notification and read_notification_state against a fresh mailbox with one
 * pull peer and two native peers. Each test saves a message with send and runs notify_once with a
 * callback from notify, which counts its calls and returns a chosen outcome. The test then checks
 * the stored row's submission, detail, start and finish times and any cleanup. Deferral tests
 * plant a waits row by raw SQL whose last column is a deadline in seconds. They hold a
 * test::OnceWaiting object with an action the tests expect to run while the call is still in
 * progress.
 */
#include "store/notification.hpp"

#include <chrono>
#include <functional>
#include <optional>

#include "../os/os_test_support.hpp"
#include "clock.hpp"
#include "store/acknowledgement.hpp"
#include "store/messages.hpp"
#include "store/waits.hpp"
#include "store_fixture.hpp"

namespace mivak {
namespace {

using Clock = std::chrono::steady_clock;

class NotificationTest : public testing::MailboxTest {
protected:
    // alice is a pull peer, so messages to her need no notice. nat and other are native peers with
    // distinct session ids, and the deferral tests use them as requester and answerer.
    void SetUp() override {
        MailboxTest::SetUp();
        add_pull("alice");
        add_native("nat", "11111111-1111-4111-8111-111111111111");
        add_native("other", "22222222-2222-4222-8222-222222222222");
    }
    // Saves a message with a fixed body through insert_message. On failure it records a test
    // failure carrying the error code and returns an empty id instead of a message id.
    std::string send(const std::string& from, const std::string& to,
                     const std::optional<std::string>& in_reply_to = std::nullopt) {
        auto saved = insert_message(store(), from, to, "body", std::nullopt, in_reply_to);
        EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : code_of(saved.error()));
        return saved.ok() ? saved->message.row.id : "";
    }
    // Each call bumps notified_ and checks that the peer handed in is the message's recipient. It
    // also checks that the row is still submission_unknown while the harness runs. Then it runs
    // the optional during action and returns the fixed outcome.
    NotifyCallback notify(NotificationOutcome outcome, std::function<void()> during = {}) {
        return [this, outcome, during](const Peer& peer, const Message& message) {
            ++notified_;
            EXPECT_EQ(peer.name, message.row.recipient);
            EXPECT_EQ(message.row.submission, Submission::submission_unknown);
            if (during) during();
            return outcome;
        };
    }
    // Counts its calls and always reports unsupported with a fixed detail.
    // AcknowledgedDuringDeliveryGetsItsCleanup expects to find that detail in the cleanup.
    RemovalCallback removal() {
        return [this](const Peer&, const Message&) {
            ++removed_;
            return Cleanup{CleanupStatus::unsupported, "client_has_no_notification_removal", std::nullopt};
        };
    }
    // Every test goes through this wrapper, so the same removal callback is passed each time.
    Result<Message> notify_once(const std::string& id, NotifyCallback callback) {
        return begin_native_notification(store(), id, callback, removal());
    }
    // Wraps the column in SQLite's quote(), so NULL comes back as the text NULL and strings keep
    // their single quotes. This lets tests tell an unset column from a set one.
    std::string column(const std::string& id, const std::string& name) {
        return raw_query(db_path(), "SELECT quote(" + name + ") FROM messages WHERE id='" + id + "'");
    }

    // Tests compare these counters to prove the harness was or was not reached.
    int notified_ = 0;
    int removed_ = 0;
};

// The outcome most tests return: a submitted result whose detail string later appears as the row's
// notification_detail.
const NotificationOutcome kWritten = outcome_submitted("claude_socket_bytes_written");

// Three messages that must be settled without calling the harness. Each ends not_submitted with no
// cleanup. Only the retired case leaves notification_started_at set; the pull and acknowledged
// cases leave it unset.
TEST_F(NotificationTest, MessagesThatNeedNoNoticeNeverReachTheHarness) {
    // before runs on the saved id just ahead of the call. detail is the expected
    // notification_detail, and claimed says whether notification_started_at should be set.
    struct Case {
        const char* name;
        const char* sender;
        const char* recipient;
        std::function<void(const std::string& id)> before;
        std::optional<std::string> detail;
        bool claimed;
    };
    // The retirement comes last: it ends "nat" for every later case.
    const Case cases[] = {
        {"pull recipient", "nat", "alice", {}, "pull_only", false},
        {"acknowledged before the call", "alice", "nat",
         [&](const std::string& id) { ASSERT_TRUE(acknowledge_message(store(), id, "nat", removal()).ok()); },
         std::nullopt, false},
        {"retired recipient", "alice", "nat",
         [&](const std::string&) { ASSERT_TRUE(retire_peer(store(), "nat").ok()); }, "recipient_retired", true},
    };
    for (const Case& c : cases) {
        std::string id = send(c.sender, c.recipient);
        if (c.before) c.before(id);
        // Counters are cleared after before has run, so nothing it triggers is counted as part of
        // the call under test. The acknowledge step, for instance, is handed the removal callback.
        notified_ = removed_ = 0;
        auto result = notify_once(id, notify(kWritten));
        ASSERT_TRUE(result.ok()) << c.name;
        EXPECT_EQ(result->row.submission, Submission::not_submitted) << c.name;
        EXPECT_EQ(result->row.notification_detail, c.detail) << c.name;
        EXPECT_EQ(result->row.notification_started_at.has_value(), c.claimed) << c.name;
        EXPECT_FALSE(result->notification_cleanup.has_value()) << c.name;
        // A sum of zero proves neither the notify nor the removal callback was reached.
        EXPECT_EQ(notified_ + removed_, 0) << c.name;
    }
}

// One successful call stores submitted, the outcome's detail and both times. A second call returns
// the identical row without calling the harness again, which is why notified_ stays 1.
TEST_F(NotificationTest, OutcomeIsRecordedOnceAndForAll) {
    std::string id = send("alice", "nat");
    auto result = notify_once(id, notify(kWritten));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->row.submission, Submission::submitted);
    EXPECT_EQ(result->row.notification_detail, "claude_socket_bytes_written");
    EXPECT_TRUE(result->row.notification_started_at.has_value());
    EXPECT_TRUE(result->row.notification_finished_at.has_value());
    EXPECT_FALSE(result->notification_cleanup.has_value());
    auto again = notify_once(id, notify(kWritten));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->row, result->row);
    EXPECT_EQ(notified_, 1);
}

// An acknowledgement made from inside the callback, while the row is claimed, keeps the submitted
// detail. The result additionally carries a cleanup built from the removal callback's reply.
TEST_F(NotificationTest, AcknowledgedDuringDeliveryGetsItsCleanup) {
    std::string id = send("alice", "nat");
    auto result = notify_once(id, notify(kWritten, [&] {
        ASSERT_TRUE(acknowledge_message(store(), id, "nat", removal()).ok());
    }));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->row.notification_detail, "claude_socket_bytes_written");
    ASSERT_TRUE(result->notification_cleanup.has_value());
    EXPECT_EQ(result->notification_cleanup->detail, "client_has_no_notification_removal");
}

// nat asks other, other answers, and nat holds a wait on the request that ends 30 seconds from
// now. The answer's notification is held back. Once the reply is marked as returned, the call
// records returned_by_recipient_wait and never calls the harness.
TEST_F(NotificationTest, AnswerIsDeferredWhileTheRecipientWaits) {
    std::string request = send("nat", "other");
    std::string reply = send("other", "nat", request);
    raw_exec(db_path(), "INSERT INTO waits VALUES ('t', '" + request + "', 'nat', " +
                            std::to_string(now_seconds() + 30) + ")");
    // The recipient's wait returns the answer while the notification is deferred.
    Clock::time_point returned;
    // The action stamps wait_returned_at directly, as a handed-over answer would have it. It notes
    // the time so the test can bound how long the call lingers after the stamp.
    std::optional<test::OnceWaiting> waiter(std::in_place, [&] {
        raw_exec(db_path(), "UPDATE messages SET wait_returned_at=1.0 WHERE id='" + reply + "'");
        returned = Clock::now();
    });
    auto result = notify_once(reply, notify(kWritten));
    auto ended = Clock::now();
    // Resetting the optional destroys the helper before the assertions run.
    waiter.reset();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->row.notification_detail, "returned_by_recipient_wait");
    EXPECT_EQ(notified_, 0);
    // The call returns within 1.5 seconds of the stamp, which bounds how slowly the deferral
    // notices the change.
    EXPECT_LT(ended - returned, std::chrono::milliseconds(1500));
}

// A wait ending 0.3 seconds from now delays the call by more than 200 ms but less than 1.5 s. A
// wait that ended a second ago causes no delay beyond 800 ms. Both calls reach the harness, hence
// notified_ of 2.
TEST_F(NotificationTest, DeferralIsAtMostOneSecondAndOnlyForWaitingRecipients) {
    std::string request = send("nat", "other");
    std::string reply = send("other", "nat", request);
    raw_exec(db_path(), "INSERT INTO waits VALUES ('t', '" + request + "', 'nat', " +
                            std::to_string(now_seconds() + 0.3) + ")");
    auto start = Clock::now();
    ASSERT_TRUE(notify_once(reply, notify(kWritten)).ok());
    auto deferred = Clock::now() - start;
    EXPECT_GT(deferred, std::chrono::milliseconds(200));
    EXPECT_LT(deferred, std::chrono::milliseconds(1500));

    std::string request2 = send("nat", "other");
    std::string reply2 = send("other", "nat", request2);
    raw_exec(db_path(), "INSERT INTO waits VALUES ('t2', '" + request2 + "', 'nat', " +
                            std::to_string(now_seconds() - 1) + ")");
    start = Clock::now();
    ASSERT_TRUE(notify_once(reply2, notify(kWritten)).ok());
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(800));
    EXPECT_EQ(notified_, 2);
}

// An interrupt during the deferral makes the call fail as interrupted and leaves the row claimed:
// started_at set, submission_unknown, no detail. A later call does not retry. It returns the row
// still submission_unknown, and the harness is never called.
TEST_F(NotificationTest, InterruptDuringTheDeferralLeavesTheClaim) {
    std::string request = send("nat", "other");
    std::string reply = send("other", "nat", request);
    raw_exec(db_path(), "INSERT INTO waits VALUES ('t', '" + request + "', 'nat', " +
                            std::to_string(now_seconds() + 30) + ")");
    std::optional<test::OnceWaiting> interrupter(std::in_place, [] { interrupt_flag().store(true); });
    auto result = notify_once(reply, notify(kWritten));
    interrupter.reset();
    // The flag is global, so it is cleared before the second call, which would otherwise see it as
    // well.
    interrupt_flag().store(false);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is_interrupted());
    EXPECT_EQ(column(reply, "submission"), "'submission_unknown'");
    EXPECT_NE(column(reply, "notification_started_at"), "NULL");
    EXPECT_EQ(column(reply, "notification_detail"), "NULL");
    auto later = notify_once(reply, notify(kWritten));
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(later->row.submission, Submission::submission_unknown);
    EXPECT_EQ(notified_, 0);
}

// read_notification_state opens the file by path and reports the reason a notification would be
// skipped. It gives acknowledged_before_notification once ack_at is set and no reason for a due
// message. A recipient that does not match gives notification_message_not_found. A missing file
// gives notification_state_unavailable and is not created.
TEST_F(NotificationTest, FactsAndTheStateCheck) {
    std::string request = send("nat", "other");
    std::string reply = send("other", "nat", request);
    // Both columns are set, and the reason reported is the acknowledgement.
    raw_exec(db_path(), "UPDATE messages SET wait_returned_at=1.0, ack_at=2.0 WHERE id='" + reply + "'");
    auto acknowledged = read_notification_state(db_path().string(), reply, "nat");
    ASSERT_TRUE(acknowledged.ok());
    EXPECT_EQ(*acknowledged, SkipReason::acknowledged_before_notification);

    auto due = read_notification_state(db_path().string(), request, "other");
    ASSERT_TRUE(due.ok());
    EXPECT_FALSE(due->has_value());

    auto wrong_recipient = read_notification_state(db_path().string(), request, "nat");
    ASSERT_FALSE(wrong_recipient.ok());
    EXPECT_EQ(code_of(wrong_recipient.error()), "notification_message_not_found");

    auto missing = read_notification_state((dir() / "none.sqlite3").string(), request, "other");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(code_of(missing.error()), "notification_state_unavailable");
    EXPECT_FALSE(std::filesystem::exists(dir() / "none.sqlite3"));
}

}  // namespace
}  // namespace mivak
