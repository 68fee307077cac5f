// The app-server client over the WebSocket of a Unix socket, against the stand-in app-server:
// the opening exchange, requests, hostile answers, deadlines, interruption and socket identity.
#include "adapters/codex/rpc/app_server_connection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "../opencode/fake_http_server.hpp"
#include "../os/os_test_support.hpp"
#include "fake_app_server.hpp"
#include "interrupt_flag.hpp"

namespace mivak {
namespace {

using namespace std::chrono_literals;
using testing::FakeAppServer;
using test::seconds_since;
using Clock = std::chrono::steady_clock;

// Deadlines long enough for a busy machine where an answer is due, short where one is not.
const RpcTimings kPatient{5s, 5s, 1s, 100ms};
// In these tests the first timing bounds the opening exchange, the second a request's wait, and
// the third the wait for the server's close. This set cuts the request wait to one second so the
// no-answer cases time out quickly.
const RpcTimings kShortRequest{5s, 1s, 1s, 100ms};
// The same values with the opening exchange cut to one second, so a silent handshake times out
// quickly.
const RpcTimings kShortConnect{1s, 5s, 1s, 100ms};

// Params for the "thread/read" method that the scripted answers below respond to.
Json thread_read_params() { return Json::parse(R"({"threadId":"t","includeTurns":false})"); }

// The code of a failed result, or "ok".
template <typename T>
std::string outcome(const Result<T>& result) {
    // A rejected request's code carries the JSON-RPC error number after a colon, as in
    // "codex_rpc_rejected:-32601".
    return result.ok() ? "ok" : std::string(error_code(result.error()));
}

// Sets the interrupt flag once the test's thread waits; joined, and the flag reset, at the end.
class InterruptWhileWaiting {
public:
    // The setter runs only once the test's thread starts waiting, so the flag interrupts a wait
    // already in progress rather than a call that has not begun.
    InterruptWhileWaiting() : setter_([] { interrupt_flag().store(true); }) {}

private:
    // Declared before setter_ and so destroyed after it: the setter thread is joined first, and
    // only then is the flag cleared. A late store can therefore not leak into the next block or
    // test.
    testing::InterruptReset reset_;
    test::OnceWaiting setter_;
};

// Checks the opening exchange and the exact bytes of each request. Both requests go through one
// connection that the inner scope then drops.
TEST(AppServerConnectionTest, OpensWithInitializeAndSendsRequestsAsMaskedCompactText) {
    FakeAppServer server;
    {
        // No bound identity is given, so the socket is not compared against an earlier status
        // read.
        auto connection = connect_websocket_app_server(server.socket_path(), std::nullopt, kPatient);
        ASSERT_TRUE(connection.ok()) << debug_form(connection.error());
        Json params = Json::parse(R"({"zeta":"é\n","alpha":[1,{"b":null,"a":false}]})");
        // An unknown method comes back as JSON-RPC error -32601 and is reported as a rejection,
        // not as a transport failure.
        auto answer = (*connection)->request("thread/unknown", params);
        EXPECT_EQ(outcome(answer), "codex_rpc_rejected:-32601");
        // A second "initialize" is passed through as an ordinary request and answered by the fake
        // like any other.
        auto second = (*connection)->request("initialize", Json::object());
        ASSERT_TRUE(second.ok());
        EXPECT_EQ(*second, Json::parse(R"({"userAgent":"fake"})"));
    }
    // Leaving the scope destroys the client. The call waits until the fake has seen one connection
    // end, so the recorded events below are complete.
    ASSERT_TRUE(server.connections_ended(1));

    // Exactly one WebSocket upgrade, with five headers in a fixed order, the first being Host
    // "localhost".
    auto handshake = server.events("handshake");
    ASSERT_EQ(handshake.size(), 1u);
    EXPECT_EQ(handshake[0]["request_line"], "GET / HTTP/1.1");
    std::vector<std::string> names;
    for (auto& header : handshake[0]["headers"]) names.push_back(header[0]);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                               "Sec-WebSocket-Key"}));
    EXPECT_EQ(handshake[0]["headers"][0][1], "localhost");

    auto received = server.received();
    // Four messages in total: the initialize request with id 1, the id-less initialized
    // notification, then the two test requests. Request ids therefore count up from 1, and the two
    // test requests get 2 and 3.
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0].dump(), R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"mivakorum",)"
                                  R"("version":"0.13.0"},"capabilities":{"experimentalApi":true}}})");
    EXPECT_EQ(received[1].dump(), R"({"method":"initialized"})");
    EXPECT_EQ(received[2]["id"], 2);
    // The params arrive compact with the key order as given ("zeta" before "alpha") and the
    // non-ASCII character left unescaped.
    EXPECT_EQ(received[2]["params"].dump(), R"({"zeta":"é\n","alpha":[1,{"b":null,"a":false}]})");
    EXPECT_EQ(received[3]["id"], 3);

    // Every frame the client sends is masked, as WebSocket requires of clients.
    for (auto& frame : server.events("frame")) EXPECT_TRUE(frame["masked"].get<bool>()) << frame;
    // Dropping the connection sent one Close frame without a status code.
    auto closes = server.events("close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]["payload_hex"], "");
}

// Each case scripts the fake's reply to "thread/read" and opens a fresh connection to the same
// server. Pings are answered, and notifications, pongs and answers to other ids are skipped while
// waiting. An id of 2.0 matches request 2, but the string "2" does not, so that case waits out its
// deadline.
TEST(AppServerConnectionTest, HostileOrOddAnswersEndInTheirCodes) {
    const std::string invalid_utf8_hex = "7b226964223a327d80";
    struct Case {
        const char* name;
        const char* actions;  // the script's "thread/read" actions
        const char* outcome;
    };
    // The last case is one byte past the limit: 4194305 is 4 × 1048576 + 1, so a frame that size
    // ends in a WebSocket failure.
    const Case cases[] = {
        {"ping first, answered", R"([{"before":[{"ping":"hi"}],"result":1}])", "ok"},
        {"pong and a notification first", R"([{"before":[{"pong":""},{"json":{"method":"x","params":{}}}],"result":1}])", "ok"},
        {"an earlier id first", R"([{"before":[{"json":{"id":1,"result":0}}],"result":1}])", "ok"},
        {"binary UTF-8 answer", R"([{"before":[{"binary":"{\"method\":\"x\"}"}],"result":1}])", "ok"},
        {"id 2.0", R"([{"id":2.0,"result":1}])", "ok"},
        {"id \"2\" dropped", R"([{"id":"2","result":1}])", "codex_rpc_timeout"},
        {"no answer", R"([{"then":"none"}])", "codex_rpc_timeout"},
        {"binary not UTF-8", R"([{"before":[{"binary_hex":"7b227822ff7d"}],"result":1}])", "codex_rpc_invalid_response"},
        {"an array", R"([{"raw":"[]"}])", "codex_rpc_invalid_response"},
        {"an empty text", R"([{"raw":""}])", "codex_rpc_invalid_response"},
        {"two objects", R"([{"raw":"{\"id\":2,\"result\":1}{\"id\":2,\"result\":1}"}])", "codex_rpc_invalid_response"},
        {"neither result nor error", R"([{"raw":"{\"id\":2,\"method\":\"ask\"}"}])", "codex_rpc_invalid_response"},
        {"error null", R"([{"error":null}])", "codex_rpc_rejected"},
        {"close mid-request", R"([{"then":"close"}])", "codex_websocket_failure"},
        {"connection dropped", R"([{"then":"drop"}])", "codex_websocket_failure"},
        {"frame over 4 MiB", R"([{"oversized":4194305}])", "codex_websocket_failure"},
    };
    FakeAppServer server;
    for (const auto& c : cases) {
        Json script = Json::object();
        script["answers"]["thread/read"] = Json::parse(c.actions);
        server.set_script(script);
        // Only the timeout cases get the one-second request deadline. Their elapsed time must be
        // at least that second and well under the five seconds the other deadline would allow.
        bool times_out = std::string(c.outcome) == "codex_rpc_timeout";
        auto connection =
            connect_websocket_app_server(server.socket_path(), std::nullopt, times_out ? kShortRequest : kPatient);
        ASSERT_TRUE(connection.ok()) << c.name << ": " << debug_form(connection.error());
        auto start = Clock::now();
        auto answer = (*connection)->request("thread/read", thread_read_params());
        EXPECT_EQ(outcome(answer), c.outcome) << c.name;
        if (times_out) {
            EXPECT_GE(seconds_since(start), 0.99) << c.name;
            EXPECT_LT(seconds_since(start), 3.0) << c.name;
        }
        if (answer.ok()) {
            EXPECT_EQ(*answer, 1) << c.name;
        }
        // Destroys the client, closing its connection before the next case changes the script.
        connection->reset();
        // The pong is only certain to be recorded once the connection has ended. Counting one
        // ended connection works because this is the first case in the list.
        if (std::string(c.name) == "ping first, answered") {
            ASSERT_TRUE(server.connections_ended(1));
            auto pongs = server.events("pong");
            ASSERT_EQ(pongs.size(), 1u);
            EXPECT_EQ(pongs[0]["payload_hex"], "6869");
        }
    }
}

// Every handshake failure is a WebSocket failure except silence, which runs into the one-second
// connect deadline and is reported as a timeout.
TEST(AppServerConnectionTest, HandshakeFailuresAndTheConnectDeadline) {
    struct Case {
        const char* handshake;
        const char* outcome;
    };
    const Case cases[] = {
        {"wrong_accept", "codex_websocket_failure"},
        {"status:403", "codex_websocket_failure"},
        {"close", "codex_websocket_failure"},
        {"oversized", "codex_websocket_failure"},
        {"silent", "codex_rpc_timeout"},
    };
    FakeAppServer server;
    for (const auto& c : cases) {
        server.set_script(Json{{"handshake", c.handshake}});
        auto start = Clock::now();
        auto connection = connect_websocket_app_server(server.socket_path(), std::nullopt, kShortConnect);
        EXPECT_EQ(outcome(connection), c.outcome) << c.handshake;
        if (std::string(c.handshake) == "silent") {
            EXPECT_GE(seconds_since(start), 0.99);
            EXPECT_LT(seconds_since(start), 3.0);
        }
    }
}

// The ten-second deadlines show that ending early comes from the interrupt flag, not from a
// timeout. A connect interrupted during a silent handshake reports "interrupted", while a request
// interrupted mid-wait reports a WebSocket failure.
TEST(AppServerConnectionTest, InterruptionEndsConnectsAndRequestsPromptly) {
    const RpcTimings patient{10s, 10s, 1s, 1s};
    FakeAppServer server(Json{{"handshake", "silent"}});
    {
        InterruptWhileWaiting interrupt;
        auto start = Clock::now();
        auto connection = connect_websocket_app_server(server.socket_path(), std::nullopt, patient);
        EXPECT_EQ(outcome(connection), "interrupted");
        EXPECT_LT(seconds_since(start), 0.5);
    }
    {
        // The fake never answers "thread/read", so the request can only end through the interrupt.
        server.set_script(Json{{"answers", {{"thread/read", Json::parse(R"([{"then":"none"}])")}}}});
        auto connection = connect_websocket_app_server(server.socket_path(), std::nullopt, patient);
        ASSERT_TRUE(connection.ok());
        InterruptWhileWaiting interrupt;
        auto start = Clock::now();
        EXPECT_EQ(outcome((*connection)->request("thread/read", thread_read_params())), "codex_websocket_failure");
        // Closing the connection is inside the timed span, so the close also has to finish
        // promptly after an interrupt.
        connection->reset();
        EXPECT_LT(seconds_since(start), 0.5);
    }
}

// A symlink to the socket connects. A regular file or a directory is not a usable socket, and a
// missing path reports file_not_found.
TEST(AppServerConnectionTest, SocketPathsAreCheckedAndABoundIdentityMustHold) {
    FakeAppServer server;
    const auto& dir = server.dir();
    ASSERT_EQ(::symlink(server.socket_path().c_str(), dir.file("link.sock").c_str()), 0);
    std::ofstream(dir.file("regular")) << "x";
    struct Case {
        std::string path;
        const char* outcome;
    };
    const Case cases[] = {
        {dir.file("link.sock"), "ok"},
        {dir.file("regular"), "recipient_socket_unavailable"},
        {dir.path(), "recipient_socket_unavailable"},
        {dir.file("missing.sock"), "file_not_found"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(connect_app_server(c.path)), c.outcome) << c.path;

    // The identity read from the live socket lets the next connection through. After the restart
    // puts a new socket at the same path, the same identity is refused. The event count stays at
    // the two earlier connections, so the changed socket is caught before the fake sees a
    // connection.
    auto bound = stat_owned_socket(server.socket_path());
    ASSERT_TRUE(bound.ok());
    EXPECT_EQ(outcome(connect_websocket_app_server(server.socket_path(), *bound, kPatient)), "ok");
    ASSERT_TRUE(server.connections_ended(2));
    server.restart();
    EXPECT_EQ(outcome(connect_websocket_app_server(server.socket_path(), *bound, kPatient)),
              "codex_server_socket_changed");
    EXPECT_EQ(server.events("connection").size(), 2u);
}

// The fake never answers the Close frame. Destroying the client therefore waits the 200 ms close
// time and then gives up, landing between 0.19 and 0.6 seconds.
TEST(AppServerConnectionTest, ClosingWaitsForTheServersCloseOnlyUntilTheCloseTime) {
    FakeAppServer server(Json{{"ignore_close", true}});
    const RpcTimings timings{5s, 5s, 200ms, 100ms};
    auto connection = connect_websocket_app_server(server.socket_path(), std::nullopt, timings);
    ASSERT_TRUE(connection.ok());
    auto start = Clock::now();
    connection->reset();
    EXPECT_GE(seconds_since(start), 0.19);
    EXPECT_LT(seconds_since(start), 0.6);
    ASSERT_TRUE(server.connections_ended(1));
    EXPECT_EQ(server.events("close").size(), 1u);
}

// The connection is moved into request_once, which closes it even though the request is rejected
// with -32600, as the single close event shows.
TEST(AppServerConnectionTest, RequestOnceClosesTheConnectionWhateverTheOutcome) {
    FakeAppServer server;
    auto connection = connect_websocket_app_server(server.socket_path(), std::nullopt, kPatient);
    ASSERT_TRUE(connection.ok());
    EXPECT_EQ(outcome(request_once(std::move(*connection), "thread/read", thread_read_params())),
              "codex_rpc_rejected:-32600");
    ASSERT_TRUE(server.connections_ended(1));
    EXPECT_EQ(server.events("close").size(), 1u);
}

}  // namespace
}  // namespace mivak
