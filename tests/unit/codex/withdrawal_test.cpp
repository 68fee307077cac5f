// Withdrawing the queued notice of an acknowledged message, through the peer's app-server or a
// private stdio app-server (the fake `codex` of tests/fakes).
#include "adapters/codex/withdrawal.hpp"

#include <gtest/gtest.h>

#include "codex_fixture.hpp"
#include "fake_app_server.hpp"

namespace mivak {

// Lets gtest print a Cleanup as its status, detail and queue id, with - for an absent value, when
// an EXPECT_EQ on Cleanup fails.
inline void PrintTo(const Cleanup& cleanup, std::ostream* out) {
    *out << cleanup_status_text(cleanup.status) << " " << cleanup.detail.value_or("-") << " "
         << cleanup.queue_id.value_or("-");
}

namespace {

using testing::CodexHome;
using testing::FakeAppServer;
using testing::kThreadId;
using testing::ScopedEnv;

// The canonical form that the CLI route reports as the queue id. The CLI test below supplies the
// same id in uppercase without hyphens.
constexpr const char* kQueueId = "0b9c1c6e-52f4-4f7e-9a52-4d7a3e1f2a10";

// Builds a message whose notification both started and finished, so by default it counts as a
// completed delivery. The detail string carries the route prefix and the queue id that the
// withdrawal parses.
Row delivered(std::optional<std::string> detail, Submission submission = Submission::submitted) {
    Row row;
    row.id = "5d1c7a3e-4b2f-4e6a-9c8d-7e6f5a4b3c2d";
    row.submission = submission;
    row.notification_started_at = 1.0;
    row.notification_finished_at = 2.0;
    row.notification_detail = std::move(detail);
    return row;
}

Cleanup cleanup(CleanupStatus status, std::optional<std::string> detail, std::optional<std::string> queue_id = {}) {
    return Cleanup{status, std::move(detail), std::move(queue_id)};
}

// The directory holding the fake app-server script, later put at the front of PATH so that the
// fake codex is the one found.
std::string fakes_dir() {
    return std::filesystem::path(testing::fake_app_server_script()).parent_path().native();
}

TEST(WithdrawalTest, OnlyAConfirmedReceiptOfTheCurrentRouteIsWithdrawn) {
    // A non-empty socket path selects the app-server route and an empty one the CLI route. This
    // socket path does not exist, so reaching it fails with file_not_found.
    NativeAddress socket_peer{kThreadId, "/ws", "/nonexistent/app.sock", {}};
    NativeAddress cli_peer{kThreadId, "/ws", std::string(), {}};
    Row unfinished = delivered("codex_queued:q");
    unfinished.notification_finished_at.reset();
    struct Case {
        const char* name;
        const NativeAddress& address;
        Row message;
        Cleanup expected;
    };
    // A receipt is used only when its prefix matches the route the address has now: codex_queued:
    // needs a socket path and codex_cli_queued: needs an empty one. A mismatch, an unconfirmed
    // submission or a missing detail is skipped, while an unfinished delivery stays pending.
    const Case cases[] = {
        {"delivery never finished", socket_peer, unfinished,
         cleanup(CleanupStatus::pending, "notification_submission_has_no_completion_receipt")},
        {"CLI receipt, peer now has a socket", socket_peer, delivered(std::string("codex_cli_queued:") + kQueueId),
         cleanup(CleanupStatus::skipped, "no_confirmed_queue_receipt")},
        {"app-server receipt, peer without a socket", cli_peer, delivered("codex_queued:q"),
         cleanup(CleanupStatus::skipped, "no_confirmed_queue_receipt")},
        {"unconfirmed submission", socket_peer, delivered("codex_queued:q", Submission::submission_unknown),
         cleanup(CleanupStatus::skipped, "no_confirmed_queue_receipt")},
        {"no detail", socket_peer, delivered(std::nullopt), cleanup(CleanupStatus::skipped, "no_confirmed_queue_receipt")},
        {"CLI receipt that is no UUID", cli_peer, delivered("codex_cli_queued:not-a-uuid"),
         cleanup(CleanupStatus::unavailable, "codex_cli_invalid_queue_id")},
        {"socket that is gone", socket_peer, delivered("codex_queued:q"),
         cleanup(CleanupStatus::unavailable, "file_not_found")},
    };
    for (const auto& c : cases) EXPECT_EQ(withdraw_codex_notification(c.address, c.message), c.expected) << c.name;
}

TEST(WithdrawalTest, TheAppServerRouteDeletesTheQueuedItemOfALiveThread) {
    FakeAppServer server;
    std::string ws = std::filesystem::canonical(server.dir().path()).native();
    NativeAddress address{kThreadId, ws, server.socket_path(), {}};
    Json live = Json::object();
    live[kThreadId] = {{"cwd", ws}};
    // Each case swaps the script on the same server. with_delete adds scripted answers for
    // thread/queue/delete to a script in which the thread is live.
    auto with_delete = [&](const char* actions) {
        Json script = {{"threads", live}};
        script["answers"]["thread/queue/delete"] = Json::parse(actions);
        return script;
    };
    struct Case {
        const char* name;
        Json script;
        Cleanup expected;
        bool deleted;  // whether "thread/queue/delete" was sent
    };
    // With no scripted answer, the fake's reply to the delete leads to removed. A false deleted
    // gives absent, a non-boolean gives unknown with an invalid-receipt detail, and an RPC error
    // carries its code. A notLoaded thread stops before any delete is sent.
    const Case cases[] = {
        {"removed", Json{{"threads", live}}, cleanup(CleanupStatus::removed, std::nullopt, "Queue Item"), true},
        {"absent", with_delete(R"([{"result":{"deleted":false}}])"), cleanup(CleanupStatus::absent, std::nullopt, "Queue Item"), true},
        {"receipt not a boolean", with_delete(R"([{"result":{"deleted":"yes"}}])"),
         cleanup(CleanupStatus::unknown, "codex_queue_delete_receipt_invalid"), true},
        {"rejected", with_delete(R"([{"error":{"code":-32602}}])"), cleanup(CleanupStatus::unknown, "codex_rpc_rejected:-32602"), true},
        {"thread not loaded", Json{{"threads", {{kThreadId, {{"cwd", ws}, {"status", "notLoaded"}}}}}},
         cleanup(CleanupStatus::unavailable, "recipient_not_loaded"), false},
    };
    for (const auto& c : cases) {
        server.set_script(c.script);
        // The server's log of received requests grows across cases, so before marks where this
        // case's requests begin.
        std::size_t before = server.received().size();
        EXPECT_EQ(withdraw_codex_notification(address, delivered("codex_queued:Queue Item")), c.expected) << c.name;
        auto received = server.received();
        std::vector<std::string> methods;
        for (auto it = received.begin() + static_cast<long>(before); it != received.end(); ++it)
            methods.push_back((*it)["method"]);
        // Each withdrawal here opens with initialize, initialized and thread/read, and
        // thread/queue/delete follows only in the cases flagged deleted.
        std::vector<std::string> expected_methods{"initialize", "initialized", "thread/read"};
        if (c.deleted) expected_methods.push_back("thread/queue/delete");
        EXPECT_EQ(methods, expected_methods) << c.name;
        if (c.deleted) {
            // The text after codex_queued: is passed through unchanged, space included, as
            // queuedSubmissionId.
            EXPECT_EQ(received.back()["params"].dump(),
                      std::string(R"({"threadId":")") + kThreadId + R"(","queuedSubmissionId":"Queue Item"})");
        }
    }
}

TEST(WithdrawalTest, TheCliRouteUsesAPrivateStdioAppServerForACheckedThread) {
    CodexHome codex;
    // Putting the fakes directory first makes the fake codex the one that runs. The log variable
    // names where it records requests, and the script variable is unset so no script applies.
    ScopedEnv path("PATH", fakes_dir() + ":" + std::getenv("PATH"));
    ScopedEnv log("FAKE_CODEX_APP_SERVER_LOG", codex.home() + "/app-server.jsonl");
    ScopedEnv script("FAKE_CODEX_APP_SERVER_SCRIPT", std::nullopt);
    NativeAddress address = codex.address();
    // The queue id is given in uppercase without hyphens, and the removed result reports it as
    // kQueueId, lowercase and hyphenated.
    Row message = delivered(std::string("codex_cli_queued:") + "0B9C1C6E52F44F7E9A524D7A3E1F2A10");
    codex.state("SELECT 1;");  // a state database without the thread

    EXPECT_EQ(withdraw_codex_notification(address, message),
              cleanup(CleanupStatus::unavailable, "recipient_not_in_codex_state"));
    // No log file means no app-server was started while the thread was missing from the codex
    // state.
    EXPECT_FALSE(std::filesystem::exists(codex.home() + "/app-server.jsonl"));

    // Once the state holds the thread, the private app-server runs, and the last logged request,
    // id 2, must be the delete with the canonical queue id.
    codex.cli_thread();
    EXPECT_EQ(withdraw_codex_notification(address, message), cleanup(CleanupStatus::removed, std::nullopt, kQueueId));
    std::ifstream in(codex.home() + "/app-server.jsonl");
    Json last;
    for (std::string line; std::getline(in, line);) {
        Json entry = Json::parse(line);
        if (entry["event"] == "request") last = entry["message"];
    }
    EXPECT_EQ(last.dump(), std::string(R"({"id":2,"method":"thread/queue/delete","params":{"threadId":")") + kThreadId +
                               R"(","queuedSubmissionId":")" + kQueueId + R"("}})");
}

}  // namespace
}  // namespace mivak
