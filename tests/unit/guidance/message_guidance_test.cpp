/*
 * Checks three things: message_guidance, which adds recovery commands and a next_action sentence
 * to a message JSON object; listing_page, which adds a next_page command; and notification_text.
 * Guidance is added only for an uncertain or failed notification or a pending cleanup, and its
 * lines depend on whether the viewer is the sender, the recipient or not known. Each command line
 * repeats --db with the mailbox path and, when an actor is given, --as with that actor.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/notification_text.hpp"
#include "guidance/message_result.hpp"
#include "store/records.hpp"

namespace mivak {
namespace {

const std::string kDb = "/m/mail.sqlite3";

// Builds a saved message with id id-1 and no reply or acknowledgment. Callers set reply, ack_at or
// notification_cleanup afterwards to reach the other branches.
Json message(const std::string& sender, const std::string& recipient, const std::string& submission,
             const Json& detail) {
    Json m = Json::object();
    m["seq"] = 7;
    m["id"] = "id-1";
    m["sender"] = sender;
    m["recipient"] = recipient;
    m["in_reply_to"] = nullptr;
    m["body"] = "b";
    m["created_at"] = 1.5;
    m["ack_at"] = nullptr;
    m["submission"] = submission;
    m["notification_detail"] = detail;
    m["reply"] = nullptr;
    m["state"] = "saved";
    return m;
}

std::vector<std::string> recovery_names(const Json& m) {
    std::vector<std::string> names;
    if (!m.contains("recovery")) return names;
    for (const auto& [name, _] : m["recovery"].items()) names.push_back(name);
    return names;
}

TEST(MessageGuidanceTest, OnlyUncertainOrFailedNotificationsGetGuidance) {
    struct Case {
        const char* submission;
        Json detail;
        bool guided;
    };
    // A submitted notification gets no guidance, and neither does an unsubmitted one with
    // pull_only, recipient_retired or no detail. An unsubmitted one with an error detail, or an
    // unknown submission, does get guidance.
    const Case cases[] = {
        {"submitted", "delivered", false},         {"not_submitted", "pull_only", false},
        {"not_submitted", "recipient_retired", false}, {"not_submitted", nullptr, false},
        {"not_submitted", "claude_session_not_found", true}, {"submission_unknown", nullptr, true},
    };
    for (const auto& c : cases) {
        Json m = message("alice", "bob", c.submission, c.detail);
        message_guidance(kDb, std::string("alice"), m);
        EXPECT_EQ(m.contains("recovery"), c.guided) << c.submission << " " << c.detail.dump();
        EXPECT_EQ(m.contains("next_action"), c.guided);
    }
}

TEST(MessageGuidanceTest, SenderOfAnUnansweredRequestIsToldToWait) {
    Json m = message("alice", "bob", "submission_unknown", nullptr);
    message_guidance(kDb, std::string("alice"), m);
    EXPECT_EQ(recovery_names(m), (std::vector<std::string>{"show", "wait"}));
    // The wait line waits on the message's own id for 45 seconds.
    EXPECT_EQ(m["recovery"]["wait"], "mivak --db /m/mail.sqlite3 --as alice wait id-1 --seconds 45");
    EXPECT_EQ(m["next_action"],
              "Use recovery.wait to wait again on this saved request, or recovery.show to inspect it. Never repeat "
              "an uncertain notification.");
    // next_action is added after recovery, as the object's last member.
    EXPECT_EQ(m.back(), m["next_action"]);
}

TEST(MessageGuidanceTest, SenderWithAnUnreadAnswerReadsAndAcknowledgesIt) {
    Json m = message("alice", "bob", "submission_unknown", nullptr);
    // An answer whose ack_at is null counts as unread. The sender then gets show_reply and an ack
    // line naming the answer's id rather than the message's.
    m["reply"] = Json{{"id", "answer-1"}, {"ack_at", nullptr}};
    message_guidance(kDb, std::string("alice"), m);
    EXPECT_EQ(recovery_names(m), (std::vector<std::string>{"show", "show_reply", "ack_after_reading"}));
    EXPECT_EQ(m["recovery"]["ack_after_reading"], "mivak --db /m/mail.sqlite3 --as alice ack answer-1");
}

TEST(MessageGuidanceTest, RecipientOfAnOpenQuestion) {
    Json m = message("alice", "bob", "submission_unknown", nullptr);
    message_guidance(kDb, std::string("bob"), m);
    EXPECT_EQ(recovery_names(m), (std::vector<std::string>{"show", "ack_after_reading"}));
    EXPECT_EQ(m["next_action"],
              "Read the message with recovery.show. After reading, use recovery.ack_after_reading. Acknowledging a "
              "question leaves it open until you reply. Never repeat an uncertain notification.");
}

TEST(MessageGuidanceTest, PendingCleanupCanBeRetriedByTheRecipient) {
    Json m = message("alice", "bob", "submitted", "queued");
    // After acknowledgment, a pending cleanup is retried by running ack again on the same id. A
    // removed cleanup needs no recovery.
    m["ack_at"] = 3.0;
    m["notification_cleanup"] = Json{{"status", "pending"}};
    message_guidance(kDb, std::string("bob"), m);
    EXPECT_EQ(recovery_names(m), (std::vector<std::string>{"show", "retry_notification_cleanup"}));
    EXPECT_EQ(m["recovery"]["retry_notification_cleanup"], "mivak --db /m/mail.sqlite3 --as bob ack id-1");
    std::string sentence = m["next_action"];
    EXPECT_NE(sentence.find("mivak cannot reconstruct the missing receipt. Never repeat"), std::string::npos);

    Json removed = message("alice", "bob", "submitted", "queued");
    removed["notification_cleanup"] = Json{{"status", "removed"}};
    message_guidance(kDb, std::string("bob"), removed);
    EXPECT_FALSE(removed.contains("recovery"));
}

TEST(MessageGuidanceTest, WithoutAnActorLinesCarryNoAsAndTheNeutralSentence) {
    Json m = message("alice", "bob", "submission_unknown", nullptr);
    message_guidance(kDb, std::nullopt, m);
    // With no actor the lines leave out --as, and the sentence refers to the recipient in the
    // third person.
    EXPECT_EQ(m["recovery"]["show"], "mivak --db /m/mail.sqlite3 show id-1");
    EXPECT_EQ(m["next_action"],
              "Inspect the saved answer with recovery.show; the recipient can retrieve it from their inbox. Never "
              "repeat an uncertain notification.");
}

TEST(ListingPageTest, NextPageOnlyWhenMessagesRemain) {
    auto listing = [](int64_t omitted, int64_t last_seq) {
        Json l = Json::object();
        l["messages"] = Json::array({Json{{"seq", last_seq}}});
        l["total"] = 30;
        l["omitted"] = omitted;
        return l;
    };
    // next_page appears only when omitted is above zero. Inbox pages go forward with --after-seq
    // and the last seq, sent pages go backward with --before-seq, and the final true flag appends
    // --bodies.
    Json done = listing(0, 57);
    listing_page(kDb, std::string("bob"), done, ListingKind::inbox, 20, false);
    EXPECT_FALSE(done.contains("next_page"));
    Json inbox = listing(3, 57);
    listing_page(kDb, std::string("bob"), inbox, ListingKind::inbox, 20, false);
    EXPECT_EQ(inbox["next_page"], "mivak --db /m/mail.sqlite3 --as bob inbox --limit 20 --after-seq 57");
    Json sent = listing(3, 4);
    listing_page(kDb, std::string("bob"), sent, ListingKind::sent, 2, true);
    EXPECT_EQ(sent["next_page"], "mivak --db /m/mail.sqlite3 --as bob sent --limit 2 --before-seq 4 --bodies");
}

TEST(NotificationTextTest, NamesTheMessageAndQuotesTheMailboxPath) {
    Peer bob;
    bob.name = "bob";
    std::string id = "0b4c1f7e-9d0f-4c33-8a8e-6f1b2e3d4c5a";
    std::string text = notification_text(bob, id, "/home/u/m.sqlite3");
    EXPECT_EQ(text.substr(0, text.find('\n')), "[mivakorum peer notification; message " + id + "]");
    EXPECT_NE(text.find("\nmivak --db /home/u/m.sqlite3 --as bob show " + id + "\n"), std::string::npos);
    // The last 17 characters are exactly "when appropriate.".
    EXPECT_EQ(text.substr(text.size() - 17), "when appropriate.");

    std::string quoted = notification_text(bob, id, "/tmp/it's here.sqlite3");
    // A path containing a quote is wrapped in single quotes, with each inner quote written as
    // '"'"' so a shell rebuilds the original path.
    EXPECT_NE(quoted.find("--db '/tmp/it'\"'\"'s here.sqlite3' --as bob"), std::string::npos);
}

}  // namespace
}  // namespace mivak
