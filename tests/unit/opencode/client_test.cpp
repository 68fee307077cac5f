#include "adapters/opencode/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../os/os_test_support.hpp"
#include "fake_http_server.hpp"
#include "interrupt_flag.hpp"

namespace mivak {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using testing::InterruptReset;
using testing::ScopedEnv;
using Clock = std::chrono::steady_clock;

OpenCodeServer server_at(const std::string& url) {
    auto server = resolve_opencode_url(url);
    EXPECT_TRUE(server) << url;
    return *server;
}

OpenCodeServer local_server(std::uint16_t port, const std::string& path = "") {
    return server_at("http://127.0.0.1:" + std::to_string(port) + path);
}

const OpenCodeResponse& response_of(const OpenCodeResult& result) {
    if (const auto* failure = std::get_if<OpenCodeFailure>(&result))
        ADD_FAILURE() << "request failed: " << error_code(failure->error);
    static const OpenCodeResponse none;
    const auto* response = std::get_if<OpenCodeResponse>(&result);
    return response ? *response : none;
}

// The failure's code and body_started, or "answered" for a response.
std::pair<std::string, bool> failure_of(const OpenCodeResult& result) {
    const auto* failure = std::get_if<OpenCodeFailure>(&result);
    if (failure == nullptr) return {"answered", false};
    return {std::string(error_code(failure->error)), failure->body_started};
}

// Clears every variable that changes a request, for the life of the object.
struct CleanEnvironment {
    ScopedEnv password{"OPENCODE_SERVER_PASSWORD", std::nullopt};
    ScopedEnv user{"OPENCODE_SERVER_USERNAME", std::nullopt};
    ScopedEnv cert_file{"SSL_CERT_FILE", std::nullopt};
    ScopedEnv cert_dir{"SSL_CERT_DIR", std::nullopt};
    InterruptReset interrupt;
};

TEST(OpenCodeRequestTest, GetSendsOnlyTheFixedHeadersInOrder) {
    CleanEnvironment env;
    FakeHttpServer server(json::array({{{"body", R"({"healthy":true,"version":"1.2"})"}}}));
    auto result = opencode_request(local_server(server.port()), "/global/health", std::nullopt, std::nullopt);

    const auto& response = response_of(result);
    EXPECT_EQ(response.status, 200);
    ASSERT_TRUE(response.json);
    EXPECT_EQ((*response.json)["version"], "1.2");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["target"], "/global/health");
    EXPECT_EQ(requests[0]["version"], "HTTP/1.1");
    json expected = json::array({json::array({"Host", "127.0.0.1:" + std::to_string(server.port())}),
                                 json::array({"Accept-Encoding", "identity"}),
                                 json::array({"Accept", "application/json"})});
    EXPECT_EQ(requests[0]["headers"], expected);
}

TEST(OpenCodeRequestTest, PostCarriesCredentialsThePromptAndTheDirectory) {
    CleanEnvironment env;
    ScopedEnv password("OPENCODE_SERVER_PASSWORD", "s3cret");
    FakeHttpServer server(json::array({{{"status", 204}, {"reason", "No Content"}}}));
    auto result = opencode_request(local_server(server.port(), "/base/"), "/session/ses_1/prompt_async",
                                   std::string("/tmp/a b/é"), std::string("Hello \"peer\" é"));

    EXPECT_EQ(response_of(result).status, 204);
    EXPECT_FALSE(response_of(result).json);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["target"], "/base/session/ses_1/prompt_async?directory=%2Ftmp%2Fa+b%2F%C3%A9");
    std::string body = R"({"parts":[{"type":"text","text":"Hello \"peer\" é"}]})";
    EXPECT_EQ(requests[0]["body"], body);
    json expected = json::array({json::array({"Host", "127.0.0.1:" + std::to_string(server.port())}),
                                 json::array({"Accept-Encoding", "identity"}),
                                 json::array({"Accept", "application/json"}),
                                 json::array({"Authorization", "Basic b3BlbmNvZGU6czNjcmV0"}),  // opencode:s3cret
                                 json::array({"Content-Type", "application/json"}),
                                 json::array({"Content-Length", std::to_string(body.size())})});
    EXPECT_EQ(requests[0]["headers"], expected);
}

TEST(OpenCodeRequestTest, InvalidCredentialsStopTheRequestBeforeAnyConnection) {
    CleanEnvironment env;
    ScopedEnv password("OPENCODE_SERVER_PASSWORD", std::string("pw\xff"));
    FakeHttpServer server(json::array({json::object()}));
    auto result = opencode_request(local_server(server.port()), "/global/health", std::nullopt, std::nullopt);
    EXPECT_EQ(failure_of(result), std::make_pair(std::string("invalid_opencode_credentials"), false));
    EXPECT_EQ(server.connections(), 0);
}

TEST(OpenCodeRequestTest, AnswersAreDecodedByStatusAndBody) {
    CleanEnvironment env;
    struct Case {
        json answer;
        std::string outcome;  // "json:<dump>", "none", or a failure code
        bool body_started;
    };
    const Case cases[] = {
        {{{"body", " \n"}}, "none", false},
        {{{"body", "\f\t"}}, "none", false},
        {{{"body", ""}}, "none", false},
        {{{"body", "null"}}, "none", false},
        {{{"body", "\xEF\xBB\xBF{}"}}, "json:{}", false},
        {{{"body", " [1, {\"a\": 2}] \n"}}, "json:[1,{\"a\":2}]", false},
        {{{"body", "{"}}, "opencode_invalid_response", true},
        {{{"body", "{} {}"}}, "opencode_invalid_response", true},
        {{{"body_hex", "22ff22"}}, "opencode_invalid_response", true},  // "\xff"
        {{{"status", 500}, {"body", "{\"error\":1}"}}, "none", false},
        {{{"status", 404}, {"body", "not json"}}, "none", false},
        {{{"status", 204}}, "none", false},
    };
    json answers = json::array();
    for (const auto& c : cases) answers.push_back(c.answer);
    FakeHttpServer server(answers);
    for (const auto& c : cases) {
        auto result = opencode_request(local_server(server.port()), "/x", std::nullopt, std::nullopt);
        std::string outcome;
        bool started = false;
        if (const auto* response = std::get_if<OpenCodeResponse>(&result)) {
            EXPECT_EQ(response->status, c.answer.value("status", 200)) << c.answer.dump();
            outcome = response->json ? "json:" + response->json->dump() : "none";
        } else {
            std::tie(outcome, started) = failure_of(result);
        }
        EXPECT_EQ(outcome, c.outcome) << c.answer.dump();
        if (outcome == c.outcome && c.outcome.rfind("opencode_", 0) == 0) { EXPECT_EQ(started, c.body_started); }
    }
}

TEST(OpenCodeRequestTest, AnswerBodiesAreCappedAtFourMebibytes) {
    CleanEnvironment env;
    const int cap = 4 * 1024 * 1024;
    FakeHttpServer server(json::array({
        {{"fill", {{"prefix", "\""}, {"size", cap}, {"suffix", "\""}}}},
        {{"fill", {{"prefix", "\""}, {"size", cap + 1}, {"suffix", "\""}}}},
        {{"status", 500}, {"fill", {{"size", cap + 1}}}},
        {{"fill", {{"size", cap + 1}}}, {"content_length", false}},
    }));
    auto accepted = opencode_request(local_server(server.port()), "/x", std::nullopt, std::nullopt);
    ASSERT_TRUE(response_of(accepted).json);
    EXPECT_EQ(response_of(accepted).json->get<std::string>().size(), static_cast<std::size_t>(cap - 2));
    for (int i = 0; i < 3; ++i) {
        auto refused = opencode_request(local_server(server.port()), "/x", std::nullopt, std::nullopt);
        EXPECT_EQ(failure_of(refused), std::make_pair(std::string("opencode_response_too_large"), true)) << i;
    }
}

TEST(OpenCodeRequestTest, RedirectsAreAnswersNotFollowed) {
    CleanEnvironment env;
    FakeHttpServer elsewhere(json::array({json::object()}));
    std::string location = "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/y";
    FakeHttpServer server(json::array({{{"status", 302}, {"headers", json::array({json::array({"Location", location})})}}}));
    auto result = opencode_request(local_server(server.port()), "/x", std::nullopt, std::string("hi"));
    EXPECT_EQ(response_of(result).status, 302);
    EXPECT_FALSE(response_of(result).json);
    EXPECT_EQ(elsewhere.connections(), 0);
}

TEST(OpenCodeRequestTest, BrokenExchangesGiveTransportCodes) {
    CleanEnvironment env;
    FakeHttpServer server(json::array({
        {{"close", true}},
        {{"raw", "garbage\r\n\r\n"}},
        {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"}},
    }));
    struct Case { std::optional<std::string> prompt; std::string code; bool started; };
    const Case cases[] = {
        {std::string("hi"), "opencode_connection_closed", true},
        {std::nullopt, "opencode_invalid_response", true},
        {std::nullopt, "opencode_connection_closed", true},
    };
    for (const auto& c : cases) {
        auto result = opencode_request(local_server(server.port()), "/x", std::nullopt, c.prompt);
        EXPECT_EQ(failure_of(result), std::make_pair(c.code, c.started)) << c.code;
    }

    auto refused = opencode_request(local_server(testing::closed_port()), "/x", std::nullopt, std::string("hi"));
    EXPECT_EQ(failure_of(refused), std::make_pair(std::string("opencode_unreachable"), false));
}

TEST(OpenCodeRequestTest, AnUnbuildableRequestTargetIsAnInvalidUrl) {
    CleanEnvironment env;
    FakeHttpServer server(json::array({json::object()}));
    // The normal form keeps a trailing space after the path; no request can carry it.
    auto with_space = server_at("http://127.0.0.1:" + std::to_string(server.port()) + "/a ");
    auto result = opencode_request(with_space, "/x", std::nullopt, std::nullopt);
    EXPECT_EQ(failure_of(result), std::make_pair(std::string("invalid_opencode_url"), false));
    EXPECT_EQ(server.connections(), 0);
}

TEST(OpenCodeRequestTest, IPv6LoopbackServersAreReached) {
    CleanEnvironment env;
    FakeHttpServer server(json::array({json::object()}), "::1");
    auto result = opencode_request(server_at("http://[::1]:" + std::to_string(server.port())), "/x", std::nullopt,
                                   std::nullopt);
    EXPECT_EQ(response_of(result).status, 200);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0]["headers"][0], json({"Host", "[::1]:" + std::to_string(server.port())}));
}

TEST(OpenCodeRequestTest, ProxyVariablesAreNeverHonoured) {
    CleanEnvironment env;
    const auto& certs = testing::test_certificates();
    ScopedEnv cert_file("SSL_CERT_FILE", certs.ca.string());
    ScopedEnv password("OPENCODE_SERVER_PASSWORD", "s3cret");
    FakeHttpServer proxy(json::array({{{"status", 200}, {"body", "{}"}}}));
    std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    std::vector<std::unique_ptr<ScopedEnv>> proxies;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        proxies.push_back(std::make_unique<ScopedEnv>(name, proxy_url));
    ScopedEnv no_proxy("no_proxy", std::nullopt);
    ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

    FakeHttpServer plain(json::array({json::object()}));
    testing::FakeHttpsServer tls(json::array({json::object()}), certs.cert, certs.key);
    for (const std::string& url : {"http://localhost:" + std::to_string(plain.port()),
                                   "https://localhost:" + std::to_string(tls.port())}) {
        auto result = opencode_request(server_at(url), "/session/ses_1/prompt_async", std::nullopt,
                                       std::string("hi"));
        EXPECT_EQ(response_of(result).status, 200) << url;
    }
    EXPECT_EQ(plain.requests().size(), 1u);
    EXPECT_EQ(tls.requests().size(), 1u);
    EXPECT_EQ(proxy.connections(), 0);
}

TEST(OpenCodeRequestTest, HttpsTrustsOnlyTheConfiguredRoots) {
    CleanEnvironment env;
    const auto& certs = testing::test_certificates();
    testing::FakeHttpsServer server(json::array({json::object()}), certs.cert, certs.key);
    std::string port = std::to_string(server.port());
    auto dir_with_ca = testing::make_temp_dir();
    std::filesystem::copy_file(certs.ca, dir_with_ca / "ca.pem");

    struct Case {
        std::optional<std::string> cert_file, cert_dir;
        std::string url;
        bool trusted;
    };
    const Case cases[] = {
        {certs.ca.string(), std::nullopt, "https://localhost:" + port, true},
        {certs.ca.string(), std::nullopt, "https://127.0.0.1:" + port, true},
        {std::string("/nonexistent/ca.pem"), dir_with_ca.string(), "https://localhost:" + port, true},
        {certs.other_ca.string(), std::nullopt, "https://localhost:" + port, false},
        {std::string("/nonexistent/ca.pem"), std::nullopt, "https://localhost:" + port, false},
        {std::nullopt, std::nullopt, "https://localhost:" + port, false},  // the system bundle
    };
    for (const auto& c : cases) {
        ScopedEnv file("SSL_CERT_FILE", c.cert_file);
        ScopedEnv dir("SSL_CERT_DIR", c.cert_dir);
        auto result = opencode_request(server_at(c.url), "/x", std::nullopt, std::string("hi"));
        if (c.trusted)
            EXPECT_EQ(response_of(result).status, 200) << c.url << " " << c.cert_file.value_or("-");
        else
            EXPECT_EQ(failure_of(result), std::make_pair(std::string("opencode_unreachable"), false))
                << c.url << " " << c.cert_file.value_or("-");
    }
    EXPECT_EQ(server.requests().size(), 3u);
    std::filesystem::remove_all(dir_with_ca);
}

TEST(OpenCodeRequestTest, InterruptBeforeTheBodyStopsTheRequest) {
    CleanEnvironment env;
    FakeHttpServer server(json::array({json::object()}));
    interrupt_flag().store(true);
    for (const auto& prompt : {std::optional<std::string>("hi"), std::optional<std::string>()}) {
        auto result = opencode_request(local_server(server.port()), "/x", std::nullopt, prompt);
        EXPECT_EQ(failure_of(result), std::make_pair(std::string("opencode_interrupted"), false));
    }
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST(OpenCodeRequestTest, InterruptAfterTheBodyStartedLetsTheRequestFinish) {
    CleanEnvironment env;
    FakeHttpServer server(json::array({{{"delay_head", 1.5}, {"body", "{}"}}}));
    std::thread interrupter([&] {
        test::eventually([&] { return !server.requests().empty(); }, std::chrono::seconds(10));
        interrupt_flag().store(true);
    });
    auto result = opencode_request(local_server(server.port()), "/x", std::nullopt, std::string("hi"));
    interrupter.join();
    EXPECT_EQ(response_of(result).status, 200);
    EXPECT_TRUE(interrupt_flag().load());
}

// Each stalled phase ends after its 5-second limit, not before and not much later.
// `slack` covers the time spent building a large request before it is sent.
void expect_cut_at_phase_limit(const json& answer, const std::optional<std::string>& prompt, const std::string& code,
                               bool body_started, bool https = false,
                               std::chrono::milliseconds slack = std::chrono::milliseconds(0)) {
    FakeHttpServer server(json::array({answer}));
    auto start = Clock::now();
    std::string url = (https ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(server.port());
    auto result = opencode_request(server_at(url), "/x", std::nullopt, prompt);
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(failure_of(result), std::make_pair(code, body_started)) << answer.dump();
    EXPECT_GE(elapsed, std::chrono::milliseconds(4900)) << answer.dump();
    EXPECT_LT(elapsed, std::chrono::milliseconds(6500) + slack) << answer.dump();
}

TEST(OpenCodeRequestTest, SlowAnswerHeadIsCut) {
    CleanEnvironment env;
    expect_cut_at_phase_limit({{"delay_head", 8}}, std::string("hi"), "opencode_timed_out", true);
}

TEST(OpenCodeRequestTest, SlowAnswerBodyIsCut) {
    CleanEnvironment env;
    expect_cut_at_phase_limit({{"delay_body", 8}, {"body", "{}"}}, std::nullopt, "opencode_timed_out", true);
}

TEST(OpenCodeRequestTest, RequestBodyThatCannotBeSentIsCut) {
    CleanEnvironment env;
    // The server never reads, so a large body fills the socket buffers and stalls. Encoding the
    // 8 MiB prompt takes seconds of CPU in a debug build on a loaded machine, hence the slack; the
    // server stalls far longer, so a body that is never cut still fails the test.
    expect_cut_at_phase_limit({{"read", "none"}, {"stall", 60}}, std::string(8 * 1024 * 1024, 'x'),
                              "opencode_timed_out", true, false, std::chrono::milliseconds(15000));
}

TEST(OpenCodeRequestTest, StalledTlsHandshakeIsUnreachable) {
    CleanEnvironment env;
    ScopedEnv cert_file("SSL_CERT_FILE", testing::test_certificates().ca.string());
    expect_cut_at_phase_limit({{"read", "none"}, {"stall", 8}}, std::string("hi"), "opencode_unreachable", false,
                              true);
}

}  // namespace
}  // namespace mivak
