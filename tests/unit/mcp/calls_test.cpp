/*
 * Runs local and remote mailbox calls end to end. A local call runs a shell script written per
 * test as the executable and turns the JSON on its stdout into a tool result. A remote call starts
 * a small Python MCP server as its connector and relays that server's answer. The `CallTest`
 * fixture owns a fresh temporary directory per test and runs each call on its own io_context. A
 * polling coroutine can cancel the request token, and after each run the fixture checks that the
 * task tracker has nothing left running.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "../opencode/fake_http_server.hpp"
#include "catalog/binding/expectation.hpp"
#include "mcp/endpoints.hpp"
#include "mcp/local_call.hpp"
#include "mcp/remote_call.hpp"

namespace mivak::mcp {
namespace {

// Runs one call on a fresh runtime; the request token is cancelled once `cancel_when` holds
// (checked every 10 ms).
class CallTest : public ::testing::Test {
protected:
    // SIGPIPE is ignored so that a write to a child that has already exited fails with an error
    // instead of ending the test process.
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable array.
        // `dir_` then holds the created directory's path.
        char pattern[] = "/tmp/mivak-calls-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The ofstream is a temporary, so it is flushed and closed at the end of that statement,
    // before chmod makes the script executable by its owner.
    std::string script(const std::string& name, const std::string& body) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0700);
        return path;
    }

    // Builds a context around `executable_` with no endpoint and spawns the call with a separate
    // request token. When `cancel_when` is given, it also spawns a poller that cancels that token
    // once the condition holds. io.run returns only after both coroutines have finished, so
    // `result` is set by then. The tracker check asserts that no task outlived the call.
    template <typename MakeCall>
    ToolResult run(MakeCall make_call, std::function<bool()> cancel_when = nullptr) {
        asio::io_context io;
        ServerContext context{executable_, nullptr, CancelToken(io.get_executor()),
                              std::make_shared<TaskTracker>(io.get_executor())};
        CancelToken request(io.get_executor());
        ToolResult result;
        asio::co_spawn(io, make_call(context, request), [&](std::exception_ptr, ToolResult r) { result = std::move(r); });
        if (cancel_when) {
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                while (!cancel_when()) co_await sleep_for(std::chrono::milliseconds(10));
                request.cancel();
            }, asio::detached);
        }
        io.run();
        EXPECT_EQ(context.tracker->running(), 0u);
        return result;
    }

    // Every local call passes the same database path and peer. The script sees those as its first
    // four arguments, and the tool arguments start at `$5`: `inbox` arrives as `--db
    // /tmp/db.sqlite3 --as <peer> inbox`.
    ToolResult local(std::vector<std::string> args, std::function<bool()> cancel_when = nullptr) {
        return run([&](const ServerContext& context, CancelToken request) {
            return spawn_local_call(context, "/tmp/db.sqlite3", "alice", args, request);
        }, cancel_when);
    }

    // Every remote call sends the fixed command `show ID`, with no extra options, through the
    // given connector command.
    ToolResult remote(std::vector<std::string> connector, std::shared_ptr<const BindingExpectation> expectation,
                      std::function<bool()> cancel_when = nullptr) {
        return run([&](const ServerContext& context, CancelToken request) {
            return spawn_remote_call(context, connector, {}, {"show", "ID"}, request, expectation);
        }, cancel_when);
    }

    // The path is captured by value, so the predicate stays valid after this call returns.
    std::function<bool()> once_exists(const std::string& name) {
        return [path = dir_ + "/" + name] { return std::filesystem::exists(path); };
    }

    // A stand-in MCP server for the connector tests, written into the test's directory.
    std::string fake_server() {
        // The tests pass the server's MODE and LOG arguments after the script path in the
        // connector command.
        std::string path = dir_ + "/fake_mcp_server.py";
        std::ofstream(path) << R"PY(#!/usr/bin/env python3
"""A stand-in MCP server for connector tests. Usage: fake_mcp_server.py MODE LOG

MODE: ok (answers tools/call with a fixed tool result), name (another server name),
silent (never answers tools/call), mute (never answers at all), refuse (answers tools/call
with an error), scope:FILE (shows the JSON in FILE as its catalogue
scope), garbage (prints something that is not MCP). Every received line is appended to LOG."""
import json
import sys

mode, log = sys.argv[1], sys.argv[2]


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


if mode == "garbage":
    print("hello, this is not MCP", flush=True)
    sys.exit(0)

for line in sys.stdin:
    with open(log, "a") as f:
        f.write(line)
    message = json.loads(line)
    method = message.get("method")
    if mode == "mute":
        continue
    if method == "initialize":
        result = {"protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
                  "serverInfo": {"name": "other" if mode == "name" else "mivakorum", "version": "1"}}
        if mode.startswith("scope:"):
            with open(mode[6:]) as f:
                result["_meta"] = {"mivakorum/catalog": json.load(f)}
        send({"jsonrpc": "2.0", "id": message["id"], "result": result})
    elif method == "tools/call":
        if mode == "silent":
            continue
        if mode == "refuse":
            send({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32603, "message": "broken"}})
            continue
        send({"jsonrpc": "2.0", "id": message["id"],
              "result": {"content": [{"type": "text", "text": "remote"}], "isError": True, "extra": 1}})
)PY";
        ::chmod(path.c_str(), 0700);
        return path;
    }

    // Returns an empty string while the file does not yet exist. The polling predicates rely on
    // this.
    std::string log_text(const std::string& name = "log") {
        std::ifstream in(dir_ + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir_;
    std::string executable_;
};

TEST_F(CallTest, LocalCallTurnsTheChildsDocumentIntoTheResult) {
    // The script prints its whole argument string as a JSON document and exits 2 when the fifth
    // argument is `fail`.
    executable_ = script("mivak", R"(echo "{\"argv\":\"$*\"}"; [ "$5" = fail ] && exit 2; exit 0)" "\n");
    ToolResult ok = local({"inbox"});
    EXPECT_FALSE(ok.is_error());
    // A zero exit gives a non-error result whose structured content holds the exit code and the
    // parsed document. The first text block is that same content dumped.
    EXPECT_EQ(ok.body["structuredContent"].dump(), R"({"exit_code":0,"result":{"argv":"--db /tmp/db.sqlite3 --as alice inbox"}})");
    EXPECT_EQ(ok.first_text(), ok.body["structuredContent"].dump());

    ToolResult failed = local({"fail"});
    EXPECT_TRUE(failed.is_error());
    EXPECT_EQ(failed.body["structuredContent"]["exit_code"], 2);
}

TEST_F(CallTest, LocalCallFailureTexts) {
    // A script that writes only to stderr yields a failure text quoting that stderr, its trailing
    // line feed included.
    executable_ = script("mivak", "echo 'no json here' >&2\n");
    EXPECT_EQ(local({"inbox"}).first_text(),
              "mivak exited without JSON: no json here\n. Inspect saved state before repeating a write.");

    // One JSON string and a line feed: exactly 4 MiB passes, one byte more does not.
    executable_ = script("mivak", "python3 -c \"import sys; t=4194304+(sys.argv[1]=='more'); "
                                  "sys.stdout.write(chr(34)+'x'*(t-3)+chr(34)+chr(10))\" \"$5\"\n");
    // The script writes t-3 copies of `x` plus two quotes and a line feed, so t bytes in all.
    // `exact` therefore writes 4194304 bytes and `more` writes 4194305.
    EXPECT_FALSE(local({"exact"}).is_error());
    EXPECT_EQ(local({"more"}).first_text(),
              "mivak output exceeded 4 MiB; use a smaller --limit. A write may be saved; inspect sent/inbox before "
              "repeating it.");

    // Only the fixed prefix of the start-failure text is checked.
    executable_ = dir_ + "/missing";
    EXPECT_EQ(local({"inbox"}).first_text().rfind("Could not run mivak: ", 0), 0u);
}

TEST_F(CallTest, CancelledCallInterruptsTheChild) {
    // The script traps SIGINT, prints a document and exits 130. It backgrounds the long sleep and
    // blocks in `wait`, so the shell can run the trap at once. The `ready` file tells the poller
    // that the trap is in place.
    executable_ = script("mivak", "trap 'echo {\\\"state\\\":\\\"interrupted\\\"}; exit 130' INT\n"
                                  "sleep 30 >/dev/null 2>&1 & touch " + dir_ + "/ready; wait\n");
    auto started = std::chrono::steady_clock::now();
    ToolResult interrupted = local({"wait", "ID"}, once_exists("ready"));
    // An answer within 5 seconds, carrying the trap's document and exit code 130, shows the child
    // was interrupted rather than waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(interrupted.is_error());
    EXPECT_EQ(interrupted.body["structuredContent"].dump(), R"({"exit_code":130,"result":{"state":"interrupted"}})");
}

TEST_F(CallTest, ChildThatKeepsItsOutputOpenIsEndedAfterTheGrace) {
    std::string pid_file = dir_ + "/background";
    // The script exits at once, but its background sleep inherits stdout and keeps it open.
    // Cancellation then arrives on `ready`, and the call ends with the "did not finish" text.
    executable_ = script("mivak", "sleep 60 & echo $! > " + pid_file + "; touch " + dir_ + "/ready\nexit 0\n");
    ToolResult result = local({"inbox"}, once_exists("ready"));
    EXPECT_EQ(result.first_text(),
              "mivak did not finish after interruption. A write may be saved; inspect sent/inbox before repeating it.");
    std::ifstream in(pid_file);
    pid_t background = 0;
    in >> background;
    ASSERT_GT(background, 0);
    // The group cleanup ended it: it is gone, or a zombie waiting for its new parent.
    std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
    std::string pid, name, state;
    // `name` is the parenthesised command name, which has no spaces here, so the third field read
    // is the state. A missing /proc entry passes as well.
    if (stat >> pid >> name >> state) { EXPECT_EQ(state, "Z"); }
}

TEST_F(CallTest, CancelledBeforeTheStartRunsNothing) {
    executable_ = script("mivak", "touch " + dir_ + "/ran\necho 1\n");
    // The poller's condition holds at once, but the poller is spawned after the call, so the call
    // may start first. The `ran` check applies only when the cancellation text shows the
    // cancellation won.
    ToolResult result = local({"inbox"}, [] { return true; });
    // The cancellation races the start; when it wins nothing ran.
    if (result.first_text() == "Cancelled before running mivak.") {
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/ran"));
    }

    // A token cancelled before the call starts nothing, locally or through a connector.
    std::filesystem::remove(dir_ + "/ran");
    // Cancels the request token before the call coroutine is even created, so both call kinds must
    // notice the cancellation at their very start.
    auto cancelled_first = [&](auto call) {
        return run([&](const ServerContext& context, CancelToken request) {
            request.cancel();
            return call(context, request);
        });
    };
    EXPECT_EQ(cancelled_first([](const ServerContext& context, CancelToken request) {
                  return spawn_local_call(context, "/tmp/db.sqlite3", "alice", {"inbox"}, request);
              }).first_text(),
              "Cancelled before running mivak.");
    // This connector would leave a `ran` file if it were started. The file's absence afterwards
    // shows it never was.
    std::string connector = script("connector", "touch " + dir_ + "/ran\n");
    EXPECT_EQ(cancelled_first([&](const ServerContext& context, CancelToken request) {
                  return spawn_remote_call(context, {connector}, {}, {"inbox"}, request,
                                           std::make_shared<NoBindingExpectation>());
              }).first_text(),
              "Cancelled before connecting to the mailbox.");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/ran"));
}

TEST_F(CallTest, RemoteCallRelaysTheResultOnce) {
    std::string server = fake_server();
    auto none = std::make_shared<NoBindingExpectation>();
    // The `ok` server's answer carries an extra member and `isError` true, and the relayed body
    // must equal it exactly.
    ToolResult relayed = remote({server, "ok", dir_ + "/log"}, none);
    EXPECT_EQ(relayed.body.dump(), R"({"content":[{"type":"text","text":"remote"}],"isError":true,"extra":1})");
    std::string log = log_text();
    // The logged request carries `show ID` as its arguments, and `find` equal to `rfind` shows
    // `tools/call` was sent only once.
    EXPECT_NE(log.find(R"("arguments":{"args":["show","ID"]}})"), std::string::npos) << log;
    EXPECT_EQ(log.find("tools/call"), log.rfind("tools/call"));

    // One text covers every connection that fails before the command is sent: a connector that
    // exits at once, one that prints something that is not MCP, and a server with another name. A
    // connector that cannot be started at all has its own text.
    const std::string before =
        "Remote mailbox connection failed before sending the command. Check the configured endpoint; no mailbox "
        "command was sent.";
    EXPECT_EQ(remote({dir_ + "/missing"}, none).first_text(),
              "Could not start the configured mailbox connector; no command was sent.");
    EXPECT_EQ(remote({"/bin/true"}, none).first_text(), before);
    EXPECT_EQ(remote({server, "garbage", dir_ + "/log2"}, none).first_text(), before);
    // The old log is removed, so the check after the `name` run sees only that run. That server
    // got through `initialize` but was never sent `tools/call`.
    std::filesystem::remove(dir_ + "/log");
    EXPECT_EQ(remote({server, "name", dir_ + "/log"}, none).first_text(), before);
    EXPECT_EQ(log_text().find("tools/call"), std::string::npos);

    auto started = std::chrono::steady_clock::now();
    // The `silent` server receives the call and never answers. Cancelling once its log shows
    // `tools/call` gives the "outcome unknown" text, because the command may already have run.
    EXPECT_EQ(remote({server, "silent", dir_ + "/log3"}, none, [this] { return log_text("log3").find("tools/call") != std::string::npos; }).first_text(),
              "Remote mailbox call outcome is unknown. A write may be saved. Inspect sent/show with the saved ID "
              "before repeating a write or any task. This call was not retried.");
    // Ended by the cancellation, well before the 120-second limit (the fake server's start-up
    // alone can take seconds on a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));

    // A cancellation during the handshake sent nothing; an error answer to the sent call
    // leaves its outcome unknown.
    EXPECT_EQ(remote({server, "mute", dir_ + "/log4"}, none,
                     [this] { return log_text("log4").find("initialize") != std::string::npos; }).first_text(),
              before);
    EXPECT_EQ(log_text("log4").find("tools/call"), std::string::npos);
    // An error answer to a sent call also leaves its outcome unknown, and the log shows the call
    // was sent only once, not retried.
    EXPECT_EQ(remote({server, "refuse", dir_ + "/log5"}, none).first_text(),
              "Remote mailbox call outcome is unknown. A write may be saved. Inspect sent/show with the saved ID "
              "before repeating a write or any task. This call was not retried.");
    EXPECT_EQ(log_text("log5").find("tools/call"), log_text("log5").rfind("tools/call"));
}

TEST_F(CallTest, CatalogueBoundRemoteCallChecksTheScope) {
    std::string server = fake_server();
    // The expected binding is written as the scope file that the server shows under its initialize
    // `_meta`. When the scope matches, the call goes through, and the sent arguments carry
    // `_catalog_binding` right after `args`.
    Binding expected{1, "7c9e6679-7425-40de-944b-e07fc1f90ae7", "0b9e6679-7425-40de-944b-e07fc1f90ae7",
                     "1b9e6679-7425-40de-944b-e07fc1f90ae7", "hub",
                     {{"2b9e6679-7425-40de-944b-e07fc1f90ae7", "3b9e6679-7425-40de-944b-e07fc1f90ae7", "alice"}}};
    auto connector = std::make_shared<CommandConnector>(std::vector<std::string>{});
    auto expectation = std::make_shared<CatalogBindingExpectation>(expected, connector);
    std::ofstream(dir_ + "/scope.json") << catalog_endpoint_json(expected).dump();
    ToolResult relayed = remote({server, "scope:" + dir_ + "/scope.json", dir_ + "/log"}, expectation);
    EXPECT_EQ(relayed.first_text(), "remote");
    EXPECT_NE(log_text().find(R"({"args":["show","ID"],"_catalog_binding":{"schema_version":1,)"), std::string::npos);

    std::filesystem::remove(dir_ + "/log");
    // The `ok` server shows no scope, so the same expectation refuses with the connection-failure
    // text, and `tools/call` never reaches the log.
    EXPECT_EQ(remote({server, "ok", dir_ + "/log"}, expectation).first_text(),
              "Remote mailbox connection failed before sending the command. Check the configured endpoint; no "
              "mailbox command was sent.");
    EXPECT_EQ(log_text().find("tools/call"), std::string::npos);
}

// A connector that names what its command needs in its environment.
class EnvironmentConnector final : public Connector {
public:
    explicit EnvironmentConnector(std::string program) : program_(std::move(program)) {}
    std::vector<std::string> command(std::string_view) const override { return {program_}; }
    // Names two variables with fixed values. `recheck` always succeeds, so only the environment is
    // under test.
    CommandEnvironment environment() const override { return {{"SHELL", "/bin/sh"}, {"LC_ALL", "C"}}; }
    Status recheck() const override { return {}; }

private:
    std::string program_;
};

TEST_F(CallTest, ConnectorCommandGetsTheEnvironmentItsConnectorNames) {
    // The test process sets SHELL and LC_ALL to other values, yet the script must see the
    // connector's values. HOME, which the connector does not name, must come through from the
    // test's own environment, or be empty when that is unset.
    std::string connector = script("connector", "echo \"$SHELL $LC_ALL $HOME\" > " + dir_ + "/env\n");
    mivak::testing::ScopedEnv shell("SHELL", "/usr/bin/fish"), locale("LC_ALL", "de_DE.UTF-8");
    ConnectorEndpoint endpoint(Binding{}, std::make_shared<EnvironmentConnector>(connector),
                               std::make_shared<NoBindingExpectation>());
    AcceptedCommand command{"inbox", cli::Inbox{}};
    // Tool arguments in record order: `args`, then `wait_for_previous` as false, then no catalogue
    // binding.
    Arguments arguments{{"inbox"}, false, std::nullopt};
    run([&](const ServerContext& context, CancelToken request) -> asio::awaitable<ToolResult> {
        CallAnswer answer = co_await endpoint.call(context, command, arguments, request);
        // The call runs only for the file the script writes. std::get throws if the answer is not
        // a ToolResult.
        co_return std::get<ToolResult>(std::move(answer));
    });
    EXPECT_EQ(log_text("env"), "/bin/sh C " + std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "\n");
}

// A local endpoint's instructions name its peer, and a remote one has a fixed 190-character text.
// A connector endpoint appends the selected profiles' peer names in binding order and offers its
// catalogue scope under the `mivakorum/catalog` key.
TEST(Endpoints, InstructionsAndScopeRefusal) {
    DirectEndpoint local(DirectEndpoint::Local{"/db", "bob"});
    EXPECT_EQ(local.instructions(), "Mailbox peer: bob.");
    DirectEndpoint remote(DirectEndpoint::Remote{{"ssh", "host"}});
    EXPECT_EQ(remote.instructions().size(), 190u);
    Binding expected{1, "a", "b", "c", "hub", {{"p1", "b1", "alice"}, {"p2", "b2", "bob"}}};
    ConnectorEndpoint bound(expected, std::make_shared<CommandConnector>(std::vector<std::string>{"x"}),
                            std::make_shared<NoBindingExpectation>());
    EXPECT_EQ(bound.instructions(), remote.instructions() + " Selected profiles: alice, bob.");
    EXPECT_EQ(bound.catalogue_scope()->first, "mivakorum/catalog");

    asio::io_context io;
    ServerContext context{"/nonexistent", nullptr, CancelToken(io.get_executor()),
                          std::make_shared<TaskTracker>(io.get_executor())};
    // The arguments carry a catalogue binding, which the local endpoint refuses with a fixed text.
    // The context's executable does not exist, so the refusal must come before anything is run.
    Arguments arguments{{"inbox"}, false, expected};
    CallAnswer answer;
    asio::co_spawn(io, local.call(context, AcceptedCommand{"inbox", cli::Inbox{}}, arguments, CancelToken(io.get_executor())),
                   [&](std::exception_ptr, CallAnswer a) { answer = std::move(a); });
    io.run();
    EXPECT_EQ(std::get<ToolResult>(answer).first_text(), "This endpoint does not accept a catalogue scope.");
}

}  // namespace
}  // namespace mivak::mcp
