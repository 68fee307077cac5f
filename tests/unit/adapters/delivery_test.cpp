/*
 * Unit tests for the delivery layer, which picks a harness adapter for a peer and turns the
 * adapter's verdicts into errors, outcomes or cleanup records. Three builders give a native peer
 * with session and workspace, a pull-only peer stripped of both, and a message already
 * acknowledged at time 1.5. Each test changes one field of these to reach a single rule.
 * native_target and check_peer_presence report coded errors, while notify_recipient and
 * remove_notification fold the same codes into outcome and Cleanup values. The last test runs
 * against a real mailbox store.
 */
#include "adapters/delivery.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../opencode/fake_http_server.hpp"
#include "../store/store_fixture.hpp"
#include "store/acknowledgement.hpp"
#include "store/messages.hpp"

namespace mivak {
namespace {

const char* kSession = "0b9c7a52-4c1e-4f4e-9a55-2f8b7b9d1e10";

// Every field passes address validation, so a case can break exactly one of them. The harness text
// is passed through as given, which lets callers test case-sensitive matching.
Peer native_peer(const std::string& harness) {
    Peer peer;
    peer.name = "bob";
    peer.harness = harness;
    peer.session_id = kSession;
    peer.workspace = "/work";
    return peer;
}

// The session and workspace are cleared, so a pull_only result shows that the pull check runs
// before any address check that would otherwise fail.
Peer pull_peer() {
    Peer peer = native_peer("ci");
    peer.session_id.reset();
    peer.workspace.reset();
    peer.delivery = Delivery::pull;
    return peer;
}

// ack_at is set and the recipient is the caller's choice, so the cleanup rules can test the
// acknowledgement and the recipient match separately.
Message acknowledged_message_to(const std::string& recipient) {
    Message message;
    message.row.id = "6f1e3c1a-0000-4000-8000-000000000001";
    message.row.sender = "alice";
    message.row.recipient = recipient;
    message.row.ack_at = 1.5;
    return message;
}

TEST(NativeTargetTest, ChoosesTheAdapterByExactHarnessText) {
    auto target = native_target(native_peer("claude"));
    ASSERT_TRUE(target.ok());
    EXPECT_EQ(target->adapter.harness(), "claude");
    // A claude address carries neither a socket nor a URL.
    EXPECT_EQ(target->address, (NativeAddress{kSession, "/work", std::nullopt, std::nullopt}));
    EXPECT_EQ(target->name, "bob");

    Peer missing_session = native_peer("claude");
    missing_session.session_id.reset();
    Peer missing_workspace = native_peer("opencode");
    missing_workspace.workspace.reset();
    struct Case {
        Peer peer;
        const char* code;
    };
    // The pull peer's harness "ci" has no adapter, yet the result is pull_only, so pull delivery
    // is decided first. "Claude" finds no adapter because the match is exact. A missing session or
    // workspace fails only once a real adapter has been found.
    for (const Case& c : {Case{pull_peer(), "pull_only"}, Case{native_peer("Claude"), "adapter_unavailable"},
                          Case{missing_session, "invalid_native_address"},
                          Case{missing_workspace, "invalid_native_address"}}) {
        auto failed = native_target(c.peer);
        ASSERT_FALSE(failed.ok()) << c.code;
        EXPECT_EQ(error_code(failed.error()), c.code);
    }
}

TEST(NotifyRecipientTest, UnusableAddressesBecomeOutcomesWithoutSending) {
    Message message = acknowledged_message_to("bob");
    // notify_recipient reports the same codes that native_target does, but as not-submitted
    // outcomes rather than errors.
    EXPECT_EQ(notify_recipient(native_peer("Claude"), message, "/nowhere/mail.sqlite3"),
              outcome_not_submitted("adapter_unavailable"));
    Peer no_workspace = native_peer("claude");
    no_workspace.workspace.reset();
    EXPECT_EQ(notify_recipient(no_workspace, message, "/nowhere/mail.sqlite3"),
              outcome_not_submitted("invalid_native_address"));
    // A Codex session missing from Codex's state database is not notified.
    testing::ScopedEnv home("CODEX_HOME", "/nowhere/codex");
    // With CODEX_SQLITE_HOME unset and CODEX_HOME pointing at a directory that does not exist, no
    // state database is found.
    testing::ScopedEnv state("CODEX_SQLITE_HOME", std::nullopt);
    EXPECT_EQ(notify_recipient(native_peer("codex"), message, "/nowhere/mail.sqlite3"),
              outcome_not_submitted("client_database_unavailable"));
}

TEST(RemoveNotificationTest, FirstApplicableRuleDecides) {
    Message acknowledged = acknowledged_message_to("bob");
    Message unacknowledged = acknowledged;
    unacknowledged.row.ack_at.reset();
    Message for_someone_else = acknowledged_message_to("carol");
    struct Case {
        Peer peer;
        Message message;
        Cleanup expected;
    };
    // The cases are ordered so that each reaches a rule the earlier ones did not decide. pull_only
    // wins even for an unacknowledged message, and an unknown harness wins over the
    // acknowledgement check. A message to carol counts as unacknowledged by bob despite its
    // ack_at. Only an acknowledged message to the peer reaches the adapter, where claude and
    // opencode both report that they have no removal.
    const Case cases[] = {
        {pull_peer(), unacknowledged, {CleanupStatus::skipped, "pull_only", std::nullopt}},
        {native_peer("Claude"), unacknowledged, {CleanupStatus::unsupported, "adapter_unavailable", std::nullopt}},
        {native_peer("claude"), unacknowledged,
         {CleanupStatus::skipped, "message_not_acknowledged_by_recipient", std::nullopt}},
        {native_peer("claude"), for_someone_else,
         {CleanupStatus::skipped, "message_not_acknowledged_by_recipient", std::nullopt}},
        {native_peer("claude"), acknowledged,
         {CleanupStatus::unsupported, "client_has_no_notification_removal", std::nullopt}},
        {native_peer("opencode"), acknowledged,
         {CleanupStatus::unsupported, "client_has_no_notification_removal", std::nullopt}},
    };
    for (const Case& c : cases) EXPECT_EQ(remove_notification(c.peer, c.message), c.expected) << c.peer.harness;
}

TEST(PeerPresenceTest, PullPeerGetsTheFixedEvidenceAndOthersTheirCode) {
    auto evidence = check_peer_presence(pull_peer());
    ASSERT_TRUE(evidence.ok());
    // The comparison is against the exact serialized text, so both the field order and the wording
    // of detail are fixed by this test.
    EXPECT_EQ(evidence->dump(), R"({"name":"bob","harness":"ci","delivery":"pull","status":"pull_only",)"
                                R"("detail":"No native presence check; recipient must poll inbox."})");
    auto failed = check_peer_presence(native_peer("Claude"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(error_code(failed.error()), "adapter_unavailable");
    // An unknown harness is a plain coded error, not an error of another kind.
    EXPECT_EQ(failed.error().kind(), CodedError::Kind::Code);
}

class StateCallbackTest : public testing::MailboxTest {};

TEST_F(StateCallbackTest, ReadsTheMessageStateAfreshOnEveryCall) {
    Peer bob = add_native("bob", kSession);
    add_pull("alice");
    auto saved = insert_message(store(), "alice", "bob", "hello", std::nullopt, std::nullopt);
    ASSERT_TRUE(saved.ok());
    // The callback keeps the database path and the row rather than a snapshot of state, so each
    // call rereads the store. The first call returns an empty result (nothing to skip), and the
    // call after the acknowledgement returns acknowledged_before_notification.
    auto check = notification_state_callback(db_path().string(), saved->message.row, bob);
    auto due = check();
    ASSERT_TRUE(due.ok());
    EXPECT_FALSE(*due);
    // This cleanup hook does nothing, so the stored acknowledgement is the only change.
    auto keep = [](const Peer&, const Message&) { return Cleanup{}; };
    ASSERT_TRUE(acknowledge_message(store(), saved->message.row.id, "bob", keep).ok());
    auto skipped = check();
    ASSERT_TRUE(skipped.ok());
    EXPECT_EQ(*skipped, SkipReason::acknowledged_before_notification);
    // A callback built for a database file that does not exist fails on its first call, rather
    // than returning "no skip".
    auto elsewhere = notification_state_callback((dir() / "missing.sqlite3").string(), saved->message.row, bob)();
    ASSERT_FALSE(elsewhere.ok());
    EXPECT_EQ(error_code(elsewhere.error()), "notification_state_unavailable");
}

}  // namespace
}  // namespace mivak
