// Reading a Codex thread and queueing a notice in it through the stand-in app-server.
#include "adapters/codex/thread_operations.hpp"

#include <gtest/gtest.h>

#include "adapters/codex/rpc/app_server_connection.hpp"
#include "codex_fixture.hpp"
#include "fake_app_server.hpp"

namespace mivak {
namespace {

using testing::FakeAppServer;
using testing::kThreadId;

// A fixed id lets each "thread/queue/add" params object be compared whole.
constexpr const char* kMessageId = "5d1c7a3e-4b2f-4e6a-9c8d-7e6f5a4b3c2d";

// canonical resolves any links in the temporary directory's path. The workspace given to the code
// then matches the cwd the cases write into the script.
std::string workspace_of(const FakeAppServer& server) {
    return std::filesystem::canonical(server.dir().path()).native();
}

NativeAddress address_of(const FakeAppServer& server) {
    // The address names the thread, its workspace and the fake's socket path, and leaves the last
    // member empty.
    return NativeAddress{kThreadId, workspace_of(server), server.socket_path(), {}};
}

// This wraps a fixed answer into a state check and counts its calls in *asked when given. Both are
// captured by value, so the check can outlive this call.
NotificationStateCheck answering(Result<std::optional<SkipReason>> answer, int* asked = nullptr) {
    return [answer, asked] {
        if (asked) ++*asked;
        return answer;
    };
}

// An empty SkipReason means there is no reason to skip, so queueing goes on.
NotificationStateCheck go_on(int* asked = nullptr) { return answering(std::optional<SkipReason>(), asked); }

// Statuses are compared as whole, case-sensitive texts. "systemError" is known but not live, while
// "Idle", "idle " and "" are neither.
TEST(ThreadOperationsTest, StatusTextsAreComparedWhole) {
    for (const char* type : {"idle", "active"}) {
        EXPECT_TRUE(is_live_thread_status(type));
        EXPECT_TRUE(is_known_thread_status(type));
    }
    EXPECT_FALSE(is_live_thread_status("systemError"));
    EXPECT_TRUE(is_known_thread_status("systemError"));
    for (const char* type : {"notLoaded", "Idle", "idle ", ""}) {
        EXPECT_FALSE(is_live_thread_status(type)) << type;
        EXPECT_FALSE(is_known_thread_status(type)) << type;
    }
}

// One server serves every case. Each case installs a new script and opens a new connection,
// because the fake reads its script again for every new connection.
TEST(ThreadOperationsTest, AThreadMustStillBeTheSessionInItsWorkspaceAndLive) {
    FakeAppServer server;
    const std::string ws = workspace_of(server);
    struct Case {
        const char* name;
        Json thread;  // the fake's THREAD spec, or {"answer": actions}
        const char* outcome;
    };
    const Case cases[] = {
        {"idle", {{"cwd", ws}}, "ok"},
        {"active, cwd with a trailing dot", {{"cwd", ws + "/."}, {"status", "active"}}, "ok"},
        {"systemError", {{"cwd", ws}, {"status", "systemError"}}, "recipient_not_loaded"},
        {"notLoaded", {{"cwd", ws}, {"status", "notLoaded"}}, "recipient_not_loaded"},
        {"no status", {{"raw", {{"id", kThreadId}, {"cwd", ws}}}}, "recipient_not_loaded"},
        {"status without a type", {{"raw", {{"id", kThreadId}, {"cwd", ws}, {"status", Json::object()}}}}, "recipient_not_loaded"},
        {"status not an object", {{"raw", {{"id", kThreadId}, {"cwd", ws}, {"status", "idle"}}}}, "invalid_client_data"},
        {"id in upper case", {{"cwd", ws}, {"id", "0F6C5E2A-8D1B-4C3E-9A7F-1B2C3D4E5F60"}}, "recipient_identity_changed"},
        {"no id", {{"raw", {{"cwd", ws}, {"status", {{"type", "idle"}}}}}}, "recipient_identity_changed"},
        {"relative cwd", {{"cwd", "ws"}}, "recipient_identity_changed"},
        {"other cwd", {{"cwd", "/"}}, "recipient_identity_changed"},
        {"no thread", {{"answer", Json::parse(R"([{"result":{"threads":[]}}])")}}, "invalid_client_data"},
        {"unknown thread", Json(), "codex_rpc_rejected:-32600"},
    };
    for (const auto& c : cases) {
        Json script = Json::object();
        // An "answer" spec replaces the whole thread/read answer. A null spec leaves the thread
        // unknown to the fake, which then rejects the read with -32600.
        if (c.thread.contains("answer")) script["answers"]["thread/read"] = c.thread["answer"];
        else if (!c.thread.is_null()) script["threads"][kThreadId] = c.thread;
        server.set_script(script);
        auto connection = connect_app_server(server.socket_path());
        ASSERT_TRUE(connection.ok()) << c.name;
        auto evidence = read_codex_thread(**connection, address_of(server));
        // "status not an object" is bad data, while a status object without a type only counts as
        // not loaded.
        EXPECT_EQ(evidence.ok() ? "ok" : owned_error_code(evidence.error()), c.outcome) << c.name;
        // A cwd ending in "/." is accepted, yet the evidence keeps the workspace exactly as the
        // server sent it.
        if (std::string(c.name) == "active, cwd with a trailing dot") {
            ASSERT_TRUE(evidence.ok());
            Json expected = {{"harness", "codex"}, {"session_id", kThreadId}, {"workspace", ws + "/."}, {"status", "active"}};
            EXPECT_EQ(evidence->dump(), expected.dump());
        }
    }
    // received() spans every case's connection in order. Index 2 is the first case's thread/read,
    // sent with id 2 after the two messages that open its connection.
    auto reads = server.received();
    EXPECT_EQ(reads[2].dump(), std::string(R"({"id":2,"method":"thread/read","params":{"threadId":")") + kThreadId +
                                   R"(","includeTurns":false}})");
}

// The state check runs once the thread has been read and before anything is queued. A thread that
// is not loaded never reaches the check, so asked is 0. A skip reason or an unreadable state stops
// the add from being sent.
TEST(ThreadOperationsTest, OnlyAMatchingEchoIsASubmission) {
    FakeAppServer server;
    const std::string ws = workspace_of(server);
    Json live = {{kThreadId, {{"cwd", ws}}}};
    struct Case {
        const char* name;
        Json script;
        NotificationOutcome expected;
        bool queued;  // whether "thread/queue/add" was sent
        int asked;    // times the state check was asked
        NotificationStateCheck check = nullptr;
    };
    // This builds a script with the live thread and a scripted answer to "thread/queue/add".
    auto queue_answer = [&](const char* actions) {
        return Json{{"threads", live}, {"answers", {{"thread/queue/add", Json::parse(actions)}}}};
    };
    // Once the add has been sent, every failure yields "submission unknown", even a lost
    // connection. Only an echo of kMessageId as a string counts as submitted, and the queued id
    // "Queue Item 7" is kept verbatim.
    const Case cases[] = {
        {"queued, id kept as given", {{"threads", live}, {"queued_id", "Queue Item 7"}},
         outcome_submitted("codex_queued:Queue Item 7"), true, 1},
        {"echo of another message",
         queue_answer(R"([{"result":{"queuedSubmission":{"id":"q","clientUserMessageId":"other"}}}])"),
         outcome_submission_unknown("codex_queue_receipt_mismatch"), true, 1},
        {"echo not a string", queue_answer(R"([{"result":{"queuedSubmission":{"id":"q","clientUserMessageId":7}}}])"),
         outcome_submission_unknown("codex_queue_receipt_mismatch"), true, 1},
        {"no echo", queue_answer(R"([{"result":{"queuedSubmission":{"id":"q"}}}])"),
         outcome_submission_unknown("invalid_client_data"), true, 1},
        {"no queued submission", queue_answer(R"([{"result":{}}])"), outcome_submission_unknown("invalid_client_data"),
         true, 1},
        {"queue rejected", queue_answer(R"([{"error":{"code":-1}}])"), outcome_submission_unknown("codex_rpc_rejected:-1"),
         true, 1},
        {"queue answer lost", queue_answer(R"([{"then":"close"}])"), outcome_submission_unknown("codex_websocket_failure"),
         true, 1},
        {"thread not loaded", {{"threads", {{kThreadId, {{"cwd", ws}, {"status", "notLoaded"}}}}}},
         outcome_not_submitted("recipient_not_loaded"), false, 0},
        {"acknowledged meanwhile", {{"threads", live}}, outcome_not_submitted("acknowledged_before_notification"), false,
         1, answering(std::optional<SkipReason>(SkipReason::acknowledged_before_notification))},
        {"state unreadable", {{"threads", live}}, outcome_not_submitted("notification_state_unavailable"), false, 1,
         answering(CodedError::code("notification_state_unavailable"))},
    };
    for (const auto& c : cases) {
        server.set_script(c.script);
        // The server's log grows across cases, so only the messages after this count belong to the
        // current case.
        std::size_t before = server.received().size();
        int asked = 0;
        NotificationStateCheck check = c.check ? c.check : go_on();
        // This wrapper counts calls, whether the case brings its own check or uses go_on.
        auto counted = [&] {
            ++asked;
            return check();
        };
        // std::nullopt means no bound socket, so the socket path given here is the one used.
        auto outcome = queue_with_app_server(address_of(server), server.socket_path(), kMessageId, "Wake up é",
                                             counted, std::nullopt);
        EXPECT_EQ(outcome, c.expected) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
        auto received = server.received();
        bool queued = false;
        for (auto& message : std::vector<Json>(received.begin() + static_cast<long>(before), received.end())) {
            if (message["method"] != "thread/queue/add") continue;
            queued = true;
            // The params must be exactly threadId, clientUserMessageId and input, in that order,
            // with the text kept as UTF-8.
            EXPECT_EQ(message["params"].dump(), std::string(R"({"threadId":")") + kThreadId +
                                                    R"(","clientUserMessageId":")" + kMessageId +
                                                    R"(","input":[{"type":"text","text":"Wake up é"}]})")
                << c.name;
        }
        EXPECT_EQ(queued, c.queued) << c.name;
    }
    // A socket path that does not exist fails before anything is sent, so the notice is not
    // submitted.
    EXPECT_EQ(queue_with_app_server(address_of(server), server.dir().file("missing.sock"), kMessageId, "t", go_on(),
                                    std::nullopt),
              outcome_not_submitted("file_not_found"));
}

TEST(ThreadOperationsTest, ABoundSocketMustStillBeTheSameListener) {
    FakeAppServer server;
    server.set_script(Json{{"threads", {{kThreadId, {{"cwd", workspace_of(server)}}}}}});
    // The identity of the listening socket file is recorded while the first listener is up.
    auto bound = stat_owned_socket(server.socket_path());
    ASSERT_TRUE(bound.ok());
    auto evidence = connect_bound_session(address_of(server), *bound);
    ASSERT_TRUE(evidence.ok()) << debug_form(evidence.error());
    EXPECT_EQ((*evidence)["status"], "idle");

    // The restart listens on a new socket file at the same path, so the path still works but the
    // recorded identity no longer matches.
    server.restart();
    std::size_t connections = server.events("connection").size();
    auto changed = connect_bound_session(address_of(server), *bound);
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(error_code(changed.error()), "codex_server_socket_changed");
    // The path argument goes unused here. Had it been tried, the outcome would be "file_not_found"
    // rather than "socket changed", so the bound check comes first.
    EXPECT_EQ(queue_with_app_server(address_of(server), "/ignored/when/bound", kMessageId, "t", go_on(), *bound),
              outcome_not_submitted("codex_server_socket_changed"));
    // No new connection is logged, which shows that both refusals happen before connecting.
    EXPECT_EQ(server.events("connection").size(), connections);
}

}  // namespace
}  // namespace mivak
