// The OpenCode adapter against a fake server: the identity check of peer check and the road
// of one notice, with every outcome family.
#include "adapters/opencode/opencode_adapter.hpp"

#include <gtest/gtest.h>

#include "adapters/opencode/server_calls.hpp"
#include "fake_http_server.hpp"
#include "interrupt_flag.hpp"

namespace mivak {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using testing::ScopedEnv;

constexpr const char* kSession = "ses_A-1.b";

struct CleanEnvironment {
    ScopedEnv password{"OPENCODE_SERVER_PASSWORD", std::nullopt};
    ScopedEnv user{"OPENCODE_SERVER_USERNAME", std::nullopt};
    testing::InterruptReset interrupt;
};

json health() { return {{"body", R"({"healthy":true,"version":"1.4.2"})"}}; }

json session_answer(const std::string& directory, const std::string& time = "{}", const std::string& id = kSession) {
    json record = {{"id", id}, {"directory", directory}, {"time", json::parse(time)}};
    return {{"body", record.dump()}};
}

json status_answer(const std::string& body = "{}") { return {{"body", body}}; }

NativeAddress address_at(std::uint16_t port, const std::string& workspace) {
    return NativeAddress{kSession, workspace, std::nullopt, "http://127.0.0.1:" + std::to_string(port)};
}

std::string check_code(const Result<Json>& result) {
    return result.ok() ? "ok" : std::string(error_code(result.error()));
}

const HarnessAdapter& adapter() { return harness_adapter(HarnessKind::opencode); }

NotificationStateCheck deliverable() {
    return [] { return Result<std::optional<SkipReason>>(std::optional<SkipReason>()); };
}

TEST(OpenCodeCheckTest, EvidenceFromHealthSessionAndStatus) {
    CleanEnvironment env;
    ScopedEnv password("OPENCODE_SERVER_PASSWORD", "s3cret");
    auto dir = testing::make_temp_dir();
    FakeHttpServer server(json::array(
        {health(), session_answer(dir.string()), status_answer(R"({"ses_A-1.b":{"type":"busy"}})")}));

    auto evidence = adapter().check_presence(address_at(server.port(), dir.string()));
    ASSERT_TRUE(evidence.ok()) << check_code(evidence);
    Json expected = Json::object();
    expected["harness"] = "opencode";
    expected["session_id"] = kSession;
    expected["workspace"] = dir.string();
    expected["url"] = "http://127.0.0.1:" + std::to_string(server.port());
    expected["server_version"] = "1.4.2";
    expected["runtime_status"] = "busy";
    expected["transport"] = "opencode_http_prompt_async";
    expected["authenticated"] = true;
    EXPECT_EQ(evidence->dump(), expected.dump());

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::string encoded_dir;
    for (char c : dir.string()) encoded_dir += c == '/' ? std::string("%2F") : std::string(1, c);
    EXPECT_EQ(requests[0]["target"], "/global/health");
    EXPECT_EQ(requests[1]["target"], "/session/ses_A-1.b?directory=" + encoded_dir);
    EXPECT_EQ(requests[2]["target"], "/session/status?directory=" + encoded_dir);
    std::filesystem::remove_all(dir);
}

TEST(OpenCodeCheckTest, EveryFailingAnswerHasItsCode) {
    CleanEnvironment env;
    ScopedEnv home("HOME", "/home/tester");
    const std::string ws = "/home/tester/proj";
    struct Case {
        json answers;
        std::string code;
    };
    const Case cases[] = {
        {json::array({{{"body", R"({"healthy":false,"version":"1"})"}}}), "opencode_invalid_response"},
        {json::array({{{"body", R"({"healthy":true,"version":2})"}}}), "opencode_invalid_response"},
        {json::array({{{"body", "[]"}}}), "opencode_invalid_response"},
        {json::array({{{"status", 500}, {"body", "{}"}}}), "opencode_http_500"},
        {json::array({health(), {{"status", 401}}}), "opencode_unauthorized"},
        {json::array({health(), {{"status", 404}}}), "recipient_not_in_opencode_server"},
        {json::array({health(), {{"body", ""}}}), "opencode_http_200"},
        {json::array({health(), {{"body", "[1]"}}}), "opencode_invalid_response"},
        {json::array({health(), session_answer(ws, "{}", "ses_other")}), "opencode_invalid_response"},
        {json::array({health(), session_answer("", "{}")}), "opencode_invalid_response"},
        {json::array({health(), session_answer(ws, "[]")}), "opencode_invalid_response"},
        {json::array({health(), {{"body", R"({"id":"ses_A-1.b","directory":"/home/tester/proj"})"}}}),
         "opencode_invalid_response"},
        {json::array({health(), session_answer("/home/tester/other")}), "recipient_identity_changed"},
        {json::array({health(), session_answer(ws, R"({"archived":0})")}), "recipient_session_archived"},
        {json::array({health(), session_answer(ws, R"({"archived":false})")}), "recipient_session_archived"},
        {json::array({health(), session_answer(ws), status_answer(R"({"ses_A-1.b":{"type":"paused"}})")}),
         "opencode_invalid_response"},
        {json::array({health(), session_answer(ws), status_answer("[]")}), "opencode_invalid_response"},
        // Passing cases: "~" expanded, "." and a trailing "/" removed; archived null; no status entry.
        {json::array({health(), session_answer("~/proj", R"({"archived":null})"), status_answer()}), "ok"},
        {json::array({health(), session_answer("/home/tester/./proj/"), status_answer(R"({"ses_A-1.b":null})")}),
         "ok"},
    };
    for (const auto& c : cases) {
        FakeHttpServer server(c.answers);
        auto result = adapter().check_presence(address_at(server.port(), ws));
        EXPECT_EQ(check_code(result), c.code) << c.answers.dump();
        if (result.ok()) { EXPECT_EQ((*result)["runtime_status"], "idle"); }
        if (result.ok()) { EXPECT_EQ((*result)["authenticated"], false); }
    }
}

TEST(OpenCodeCheckTest, AnUnreachableServerAndABadSavedIdAreReported) {
    CleanEnvironment env;
    auto unreachable = adapter().check_presence(address_at(testing::closed_port(), "/w"));
    EXPECT_EQ(check_code(unreachable), "opencode_unreachable");

    FakeHttpServer server(json::array({health()}));
    NativeAddress bad = address_at(server.port(), "/w");
    bad.session_id = "SES_1";
    EXPECT_EQ(check_code(adapter().check_presence(bad)), "invalid_opencode_session_id");
    EXPECT_EQ(server.requests().size(), 1u);  // the health check comes first
}

struct DeliveryCase {
    json prompt_answer;
    std::string detail;
    Submission submission;
};

TEST(OpenCodeDeliverTest, ThePromptAnswerDecidesTheOutcome) {
    CleanEnvironment env;
    const std::string ws = "/w";
    const DeliveryCase cases[] = {
        {{{"status", 204}, {"reason", "No Content"}}, "opencode_prompt_async_accepted", Submission::submitted},
        {{{"status", 200}, {"body", "{}"}}, "opencode_http_200", Submission::submission_unknown},
        {{{"status", 401}}, "opencode_unauthorized", Submission::not_submitted},
        {{{"status", 404}}, "recipient_not_in_opencode_server", Submission::not_submitted},
        {{{"status", 409}}, "opencode_http_409", Submission::not_submitted},
        {{{"status", 302}}, "opencode_http_302", Submission::submission_unknown},
        {{{"status", 503}}, "opencode_http_503", Submission::submission_unknown},
        {{{"close", true}}, "opencode_connection_closed", Submission::submission_unknown},
    };
    for (const auto& c : cases) {
        FakeHttpServer server(json::array({health(), session_answer(ws), status_answer(), c.prompt_answer}));
        NotificationOutcome outcome = adapter().deliver(address_at(server.port(), ws), Row{}, "Notice é", deliverable());
        EXPECT_EQ(outcome.detail, c.detail) << c.prompt_answer.dump();
        EXPECT_EQ(outcome.submission, c.submission) << c.prompt_answer.dump();
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 4u) << c.prompt_answer.dump();
        EXPECT_EQ(requests[3]["method"], "POST");
        EXPECT_EQ(requests[3]["target"], "/session/ses_A-1.b/prompt_async?directory=%2Fw");
        EXPECT_EQ(requests[3]["body"], R"({"parts":[{"type":"text","text":"Notice é"}]})");
    }
}

TEST(OpenCodeDeliverTest, NothingIsPostedWhenTheSessionOrTheMessageSaysNo) {
    CleanEnvironment env;
    const std::string ws = "/w";
    json answers = json::array({health(), session_answer(ws), status_answer(), {{"status", 204}}});

    auto deliver_with = [&](const NotificationStateCheck& check, std::size_t expected_requests) {
        FakeHttpServer server(answers);
        NotificationOutcome outcome = adapter().deliver(address_at(server.port(), ws), Row{}, "n", check);
        EXPECT_EQ(server.requests().size(), expected_requests) << outcome.detail;
        return outcome;
    };

    auto skipped = deliver_with([] { return Result<std::optional<SkipReason>>(SkipReason::acknowledged_before_notification); }, 3);
    EXPECT_EQ(skipped.detail, "acknowledged_before_notification");
    EXPECT_EQ(skipped.submission, Submission::not_submitted);

    auto failed = deliver_with([] { return Result<std::optional<SkipReason>>(CodedError::code("database_unavailable")); }, 3);
    EXPECT_EQ(failed.detail, "database_unavailable");
    EXPECT_EQ(failed.submission, Submission::not_submitted);

    auto interrupted = deliver_with(
        [] {
            interrupt_flag().store(true);
            return Result<std::optional<SkipReason>>(std::optional<SkipReason>());
        },
        3);
    EXPECT_EQ(interrupted.detail, "interrupted");
    EXPECT_EQ(interrupted.submission, Submission::not_submitted);
    interrupt_flag().store(false);

    bool asked = false;
    FakeHttpServer archived(json::array({health(), session_answer(ws, R"({"archived":1})")}));
    auto refused = adapter().deliver(address_at(archived.port(), ws), Row{}, "n", [&] {
        asked = true;
        return Result<std::optional<SkipReason>>(std::optional<SkipReason>());
    });
    EXPECT_EQ(refused.detail, "recipient_session_archived");
    EXPECT_EQ(refused.submission, Submission::not_submitted);
    EXPECT_FALSE(asked);

    auto unreachable = adapter().deliver(address_at(testing::closed_port(), ws), Row{}, "n", deliverable());
    EXPECT_EQ(unreachable.detail, "opencode_unreachable");
    EXPECT_EQ(unreachable.submission, Submission::not_submitted);
}

TEST(OpenCodeDeliverTest, NoticesCannotBeWithdrawn) {
    Cleanup cleanup = adapter().withdraw_notification(NativeAddress{kSession, "/w", std::nullopt, std::nullopt}, Row{});
    EXPECT_EQ(cleanup.status, CleanupStatus::unsupported);
    EXPECT_EQ(cleanup.detail, "client_has_no_notification_removal");
}

}  // namespace
}  // namespace mivak
