/*
 * Tests wait_for_answer, which lets the sender of a request block for up to 45 seconds for its
 * answer. SetUp saves one question from alice to bob, and answer() saves bob's reply to it. While
 * a wait runs, it keeps a row in the waits table, which tests watch from a second thread through
 * raw_query. After the call returns, that row is gone. An answer that is handed over gets
 * wait_returned_at set.
 */
#include "store/waits.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "clock.hpp"
#include "store/messages.hpp"
#include "store_fixture.hpp"

namespace mivak {
namespace {

using Clock = std::chrono::steady_clock;

class WaitsTest : public testing::MailboxTest {
protected:
    void SetUp() override {
        MailboxTest::SetUp();
        add_pull("alice");
        add_pull("bob");
        auto saved = insert_message(store(), "alice", "bob", "question", std::nullopt, std::nullopt);
        ASSERT_TRUE(saved.ok());
        request_ = saved->message.row.id;
    }
    std::string answer() {
        auto saved = insert_message(store(), "bob", "alice", "answer", std::nullopt, request_);
        EXPECT_TRUE(saved.ok());
        return saved.ok() ? saved->message.row.id : "";
    }
    // Counts waits rows as text through a separate read-only connection.
    std::string wait_rows() { return raw_query(db_path(), "SELECT count(*) FROM waits"); }
    // Returns once a wait has registered its row (for at most 10 seconds).
    void await_registered_wait() {
        const auto give_up = Clock::now() + std::chrono::seconds(10);
        while (wait_rows() != "1" && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::string request_;
};

// The range is 0 to 45 inclusive, since 0 and 45 succeed elsewhere. 45.5, negatives, infinity and
// NaN are all refused.
TEST_F(WaitsTest, SecondsMustBeInRange) {
    for (double seconds : {45.5, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        auto result = wait_for_answer(store(), request_, "alice", seconds);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(code_of(result.error()), "wait_seconds_must_be_between_0_and_45");
    }
}

// Only alice, the sender, may wait. bob waiting on the request, or on his own answer, gets
// wait_requires_own_request. carol, party to neither, gets message_not_addressed_to_peer.
TEST_F(WaitsTest, OnlyTheSenderWaitsOnItsRequest) {
    auto by_recipient = wait_for_answer(store(), request_, "bob", 0);
    ASSERT_FALSE(by_recipient.ok());
    EXPECT_EQ(code_of(by_recipient.error()), "wait_requires_own_request");
    std::string reply = answer();
    auto on_answer = wait_for_answer(store(), reply, "bob", 0);
    ASSERT_FALSE(on_answer.ok());
    EXPECT_EQ(code_of(on_answer.error()), "wait_requires_own_request");
    add_pull("carol");
    auto third = wait_for_answer(store(), request_, "carol", 0);
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(code_of(third.error()), "message_not_addressed_to_peer");
}

// With zero seconds the call times out without ever registering a waits row.
TEST_F(WaitsTest, ZeroSecondsTimesOutWithoutARow) {
    auto result = wait_for_answer(store(), request_, "alice", 0);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->wait_ended, "timeout");
    EXPECT_EQ(wait_rows(), "0");
}

// An answer already saved returns at once as reply_received with no wait_ended. The hand-over time
// is recorded once, and a second wait returns the same value.
TEST_F(WaitsTest, ExistingAnswerReturnsAtOnceAndRecordsTheHandOver) {
    answer();
    auto first = wait_for_answer(store(), request_, "alice", 45);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->state, MessageState::reply_received);
    EXPECT_FALSE(first->wait_ended.has_value());
    ASSERT_TRUE(first->reply->wait_returned_at.has_value());
    EXPECT_EQ(wait_rows(), "0");
    auto second = wait_for_answer(store(), request_, "alice", 1);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->reply->wait_returned_at, first->reply->wait_returned_at);
}

// The watcher reads the row while the 0.5 second wait runs: actor, message id, and until minus now
// cast to an integer. The last value is 0 because until lies less than a second ahead.
TEST_F(WaitsTest, RegisteredRowLivesWhileWaiting) {
    std::string during;
    std::thread watcher([&] {
        await_registered_wait();
        during = raw_query(db_path(), "SELECT actor || ':' || message_id || ':' || CAST(until - " +
                                          std::to_string(now_seconds()) + " AS INTEGER) FROM waits");
    });
    auto result = wait_for_answer(store(), request_, "alice", 0.5);
    watcher.join();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->wait_ended, "timeout");
    EXPECT_EQ(during, "alice:" + request_ + ":0");
    EXPECT_EQ(wait_rows(), "0");
}

TEST_F(WaitsTest, AnswerDuringTheWaitIsReturnedPromptly) {
    // The answer is saved once the wait is registered, by one statement on a connection of its
    // own that holds no lock once the answer can be seen: the hand-over record and the row
    // removal, best efforts that never wait for a lock, then meet no other connection.
    const std::string reply = "0b9e6679-7425-40de-944b-e07fc1f90ae7";
    Clock::time_point answered;
    std::thread replier([&] {
        await_registered_wait();
        raw_exec(db_path(),
                 "INSERT INTO messages (id, sender, recipient, in_reply_to, body, created_at, submission) VALUES ('" +
                     reply + "', 'bob', 'alice', '" + request_ + "', 'answer', " + std::to_string(now_seconds()) +
                     ", 'not_submitted')");
        answered = Clock::now();
    });
    auto result = wait_for_answer(store(), request_, "alice", 10);
    auto returned = Clock::now();
    replier.join();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->state, MessageState::reply_received);
    ASSERT_TRUE(result->reply.has_value());
    EXPECT_EQ(result->reply->id, reply);
    // The answer came back within 2 seconds of the insert, well inside the 10 second allowance.
    EXPECT_LT(returned - answered, std::chrono::seconds(2));
    ASSERT_TRUE(result->reply->wait_returned_at.has_value());
    EXPECT_EQ(raw_query(db_path(), "SELECT wait_returned_at IS NOT NULL FROM messages WHERE id='" + reply + "'"), "1");
    EXPECT_EQ(wait_rows(), "0");
}

TEST_F(WaitsTest, InterruptEndsTheWaitAndRemovesTheRow) {
    // The flag is set once the row exists, so that its removal is what the test sees.
    std::thread interrupter([&] {
        await_registered_wait();
        interrupt_flag().store(true);
    });
    auto start = Clock::now();
    auto result = wait_for_answer(store(), request_, "alice", 10);
    interrupter.join();
    interrupt_flag().store(false);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is_interrupted());
    // Well under the 10 second budget, so the interrupt, not the timeout, ended the wait.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(wait_rows(), "0");
}

// A row whose until lies 61 seconds in the past is purged when the next wait registers. One 59
// seconds in the past is kept.
TEST_F(WaitsTest, StaleRowsArePurgedByTheNextRegistration) {
    const double now = now_seconds();
    raw_exec(db_path(), "INSERT INTO waits VALUES ('old', '" + request_ + "', 'alice', " + std::to_string(now - 61) +
                            "), ('recent', '" + request_ + "', 'alice', " + std::to_string(now - 59) + ")");
    ASSERT_TRUE(wait_for_answer(store(), request_, "alice", 0.05).ok());
    EXPECT_EQ(raw_query(db_path(), "SELECT group_concat(token) FROM waits"), "recent");
}

// Another connection holds a write transaction when the answer is found. The answer is still
// returned, but the hand-over is not recorded, so wait_returned_at stays unset.
TEST_F(WaitsTest, LockedMailboxAtHandOverStillReturnsTheAnswer) {
    answer();
    auto blocker = open_connection(store());
    ASSERT_TRUE(blocker.ok());
    ASSERT_TRUE(execute_statement(*blocker, "BEGIN IMMEDIATE").ok());
    auto result = wait_for_answer(store(), request_, "alice", 1);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->state, MessageState::reply_received);
    EXPECT_FALSE(result->reply->wait_returned_at.has_value());
}

}  // namespace
}  // namespace mivak
