/*
 * Checks the JSON document and exit status that interrupted_result builds for a command cut short
 * partway. The document's keys and recovery commands depend on how far the context got. A resolved
 * actor adds actor_source and more recovery lines, a saved message id sets persistence to saved,
 * and an id that is not a UUID becomes null.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "guidance/interrupted_document.hpp"

namespace mivak {
namespace {

// Collects member names in the document's own order, so the tests check key order as well as
// presence.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> names;
    for (const auto& [name, _] : object.items()) names.push_back(name);
    return names;
}

CommandContext resolved_context() {
    CommandContext context;
    context.db_path = "/m/mail.sqlite3";
    context.actor_name = "bob";
    context.peer = Peer{};
    context.peer->name = "bob";
    context.actor_source = "MIVAK_PEER";
    return context;
}

TEST(InterruptedDocumentTest, AckAfterTheActorWasResolvedOffersTheCleanupRetry) {
    CommandFacts ack{CommandName::ack, "0B4C1F7E-9D0F-4C33-8A8E-6F1B2E3D4C5A"};
    CommandOutput output = interrupted_result(ack, resolved_context());
    // An interrupted command exits with status 130.
    EXPECT_EQ(output.status, 130);
    const Json& doc = output.document;
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"state", "message_id", "recovery", "persistence", "next_action",
                                                   "actor_source"}));
    EXPECT_EQ(doc["message_id"], "0b4c1f7e-9d0f-4c33-8a8e-6f1b2e3d4c5a");
    EXPECT_EQ(doc["persistence"], "unknown");
    EXPECT_EQ(keys(doc["recovery"]),
              (std::vector<std::string>{"peers", "sent", "inbox", "show", "retry_notification_cleanup"}));
    // The retry line is built from the db path, the actor name after --as, and the acknowledged id
    // in lowercase.
    EXPECT_EQ(doc["recovery"]["retry_notification_cleanup"],
              "mivak --db /m/mail.sqlite3 --as bob ack 0b4c1f7e-9d0f-4c33-8a8e-6f1b2e3d4c5a");
    EXPECT_EQ(doc["next_action"],
              "Use the listed recovery commands to inspect the known ID or find saved messages. Do not resend. Use "
              "recovery.retry_notification_cleanup to finish acknowledgment and queue cleanup.");
}

TEST(InterruptedDocumentTest, SavedMessageIdWinsAndUnknownIdsAreNull) {
    CommandContext saved = resolved_context();
    // A message id already stored in the context is reported instead of the command's own id, with
    // persistence saved.
    saved.message_id = "11111111-2222-4333-8444-555555555555";
    CommandOutput output = interrupted_result(CommandFacts{CommandName::send}, saved);
    EXPECT_EQ(output.document["persistence"], "saved");
    EXPECT_EQ(output.document["message_id"], "11111111-2222-4333-8444-555555555555");

    CommandContext before_actor;
    before_actor.db_path = "/m/mail.sqlite3";
    // Without an actor only the peers recovery line is offered, and the non-UUID id is reported as
    // null.
    CommandOutput early = interrupted_result(CommandFacts{CommandName::wait, "not-a-uuid"}, before_actor);
    EXPECT_TRUE(early.document["message_id"].is_null());
    EXPECT_EQ(keys(early.document["recovery"]), (std::vector<std::string>{"peers"}));
    EXPECT_FALSE(early.document.contains("actor_source"));
}

}  // namespace
}  // namespace mivak
