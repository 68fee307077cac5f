// The app-server client over the standard streams of a spawned child: lines, their limits, and
// the closing of the child's whole process group whatever the child does.
#include <gtest/gtest.h>

#include <thread>

#include "../opencode/fake_http_server.hpp"
#include "../os/os_test_support.hpp"
#include "adapters/codex/rpc/app_server_connection.hpp"
#include "adapters/codex/rpc/stdio_transport.hpp"
#include "fake_app_server.hpp"
#include "interrupt_flag.hpp"

namespace mivak {
namespace {

using namespace std::chrono_literals;
using test::process_running;
using test::seconds_since;
using Clock = std::chrono::steady_clock;

// Long enough for a Python child to start on a busy machine; the grace before SIGTERM is short.
const RpcTimings kTimings{5s, 30s, 1s, 100ms};

// This folds a Result into "ok" or its error code, so every case compares a single string.
template <typename T>
std::string outcome(const Result<T>& result) {
    return result.ok() ? "ok" : std::string(error_code(result.error()));
}

// The stand-in app-server in stdio mode with a script, and its log.
class StdioServer {
public:
    // The script is written once, before any child runs. Each spawn_stdio_app_server call on
    // command() then starts a fresh child that uses it.
    explicit StdioServer(const Json& script) { std::ofstream(dir_.file("script.json")) << script.dump(); }
    // Nothing is started here. The command is handed to spawn_stdio_app_server, which runs it with
    // "--stdio" in place of a socket.
    StdioCommand command() const {
        return {"python3", {testing::fake_app_server_script(), "--stdio", "--script", dir_.file("script.json"), "--log",
                            dir_.file("log.jsonl")}};
    }
    // The whole log is read again on each call, so entries the child wrote since the last call are
    // seen. Each line is one JSON entry with an "event" member.
    std::vector<Json> events(const std::string& kind) const {
        std::vector<Json> found;
        std::ifstream in(dir_.file("log.jsonl"));
        for (std::string line; std::getline(in, line);) {
            Json entry = Json::parse(line);
            if (entry["event"] == kind) found.push_back(entry);
        }
        return found;
    }
    // This takes the pid from the first entry of that kind. at() throws if the child has not
    // logged one yet.
    pid_t pid(const std::string& kind) const { return events(kind).at(0)["pid"].get<pid_t>(); }

private:
    test::TempDir dir_;
};

// A child that answers "initialize", then answers the next request with a line of `size` bytes
// (a JSON string answer), followed by a newline only when `newline` is set.
StdioCommand long_line_child(std::size_t size, bool newline) {
    // The child answers the first line with id 1, then reads two more lines before writing its
    // answer with id 2. The answer line is exactly `size` bytes without the newline: size 100
    // gives 18 bytes of head, 80 x's and the closing 2. The final read keeps the child alive until
    // its input ends.
    const char* program = R"(
import sys
sys.stdin.readline()
print('{"id":1,"result":{}}', flush=True)
sys.stdin.readline(); sys.stdin.readline()
size, newline = int(sys.argv[1]), sys.argv[2] == "1"
head = '{"id":2,"result":"'
sys.stdout.write(head + "x" * (size - len(head) - 2) + '"}' + ("\n" if newline else ""))
sys.stdout.flush()
sys.stdin.read()
)";
    // The size and the newline flag reach the script as argv[1] and argv[2].
    return {"python3", {"-c", program, std::to_string(size), newline ? "1" : "0"}};
}

// Each case gets a fresh child scripted for "thread/queue/delete". The request carries id 2,
// because the raw cases answer with id 2. In "notifications first", the notification and the id-1
// document come before the answer and must be passed over, so the result is 1, not 0.
TEST(StdioAppServerTest, LinesAreAnsweredInOrderAndOddOnesEndInTheirCodes) {
    struct Case {
        const char* name;
        const char* actions;
        const char* outcome;
    };
    const Case cases[] = {
        {"notifications first", R"([{"before":[{"json":{"method":"x"}},{"json":{"id":1,"result":0}}],"result":1}])", "ok"},
        {"carriage return before the newline", R"([{"raw":"{\"id\":2,\"result\":1}\r"}])", "ok"},
        {"two objects on one line", R"([{"raw":"{\"id\":2,\"result\":1} {\"id\":2,\"result\":1}"}])", "codex_rpc_invalid_response"},
        {"an empty line", R"([{"raw":""}])", "codex_rpc_invalid_response"},
        {"error with a code", R"([{"error":{"code":-32601}}])", "codex_rpc_rejected:-32601"},
        {"exit before answering", R"([{"then":"close"}])", "codex_rpc_closed"},
    };
    for (const auto& c : cases) {
        StdioServer server(Json{{"answers", {{"thread/queue/delete", Json::parse(c.actions)}}}});
        auto connection = spawn_stdio_app_server(server.command(), kTimings);
        ASSERT_TRUE(connection.ok()) << c.name << ": " << debug_form(connection.error());
        auto answer = (*connection)->request("thread/queue/delete", Json::object());
        EXPECT_EQ(outcome(answer), c.outcome) << c.name;
        // A value is checked only on success. This shows that the earlier id-1 result 0 was not
        // taken as the answer.
        if (answer.ok()) {
            EXPECT_EQ(*answer, 1) << c.name;
        }
    }
}

TEST(StdioAppServerTest, LinesUpToFourMebibytesAreRead) {
    struct Case {
        std::size_t size;
        bool newline;
        const char* outcome;
    };
    // One line sits exactly at the limit and one is a byte over it. The oversize line is tried
    // both with and without a newline, and it must fail either way.
    const Case cases[] = {
        {kStdioLineLimit, true, "ok"},
        {kStdioLineLimit + 1, true, "codex_rpc_frame_too_large"},
        {kStdioLineLimit + 1, false, "codex_rpc_frame_too_large"},
    };
    for (const auto& c : cases) {
        // A new child is used per case, because each one answers only a single request before
        // waiting for its input to end.
        auto connection = spawn_stdio_app_server(long_line_child(c.size, c.newline), kTimings);
        ASSERT_TRUE(connection.ok()) << debug_form(connection.error());
        auto start = Clock::now();
        EXPECT_EQ(outcome((*connection)->request("thread/read", Json::object())), c.outcome) << c.size;
        // Well before the 30-second request deadline, with room for 4 MiB through a loaded
        // (or sanitized) build: a line too long fails without waiting for its newline.
        EXPECT_LT(seconds_since(start), 15.0) << c.size;
    }
}

TEST(StdioAppServerTest, AMissingProgramOrAnInterruptionEndsTheRequest) {
    // A program that does not exist fails at spawning, with "file_not_found", before any request
    // is made.
    EXPECT_EQ(outcome(spawn_stdio_app_server(StdioCommand{"mivak-no-such-program", {}}, kTimings)), "file_not_found");

    // With "then":"none" no answer ever comes, so only the interruption can end this request
    // before its deadlines.
    StdioServer server(Json{{"answers", {{"thread/read", Json::parse(R"([{"then":"none"}])")}}}});
    auto connection = spawn_stdio_app_server(server.command(), RpcTimings{30s, 30s, 1s, 100ms});
    ASSERT_TRUE(connection.ok());
    testing::InterruptReset reset;
    // The flag is set from another thread while the request waits. The 0.5 s bound shows the wait
    // notices the flag promptly rather than at a deadline.
    test::OnceWaiting interrupt([] { interrupt_flag().store(true); });
    auto start = Clock::now();
    EXPECT_EQ(outcome((*connection)->request("thread/read", Json::object())), "interrupted");
    EXPECT_LT(seconds_since(start), 0.5);
}

// The bounds follow how the closing escalates. A child that exits at the end of its input closes
// at once. One that ignores its input's end takes at least 0.1 s. One that also ignores SIGTERM
// takes at least 2 s, and its grandchild must end too.
TEST(StdioAppServerTest, ClosingEndsTheWholeGroupWhateverTheChildDoes) {
    struct Case {
        const char* name;
        Json stdio;
        double at_least, at_most;  // seconds the closing takes
    };
    const Case cases[] = {
        {"exits at the end of its input", Json::object(), 0.0, 1.0},
        {"ignores the end of its input", Json{{"ignore_eof", true}}, 0.1, 1.0},
        {"ignores SIGTERM too and leaves a grandchild",
         Json{{"ignore_eof", true}, {"ignore_sigterm", true}, {"grandchild", true}}, 2.0, 3.5},
    };
    for (const auto& c : cases) {
        StdioServer server(Json{{"stdio", c.stdio}});
        auto connection = spawn_stdio_app_server(server.command(), kTimings);
        ASSERT_TRUE(connection.ok()) << c.name << ": " << debug_form(connection.error());
        pid_t child = server.pid("start");
        // 0 means the script asked for no grandchild, and then the grandchild check below is
        // skipped.
        pid_t grandchild = c.stdio.contains("grandchild") ? server.pid("grandchild") : 0;
        auto start = Clock::now();
        // Resetting the only owner of the connection closes it, and the time taken is measured
        // around that close.
        connection->reset();
        double took = seconds_since(start);
        EXPECT_GE(took, c.at_least) << c.name;
        EXPECT_LE(took, c.at_most) << c.name;
        // The child must be gone as soon as the reset returns, not just eventually.
        EXPECT_FALSE(process_running(child)) << c.name;
        if (grandchild) {
            // The grandchild is polled rather than checked at once. kill_leftover then stops a
            // failing case from leaving it running.
            EXPECT_TRUE(test::eventually([&] { return !process_running(grandchild); })) << c.name;
            test::kill_leftover(grandchild);
        }
    }
}

}  // namespace
}  // namespace mivak
