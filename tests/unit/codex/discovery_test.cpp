// Codex session discovery: app-server sockets through an in-process connection, the kernel's
// writer-lock table, and how the two are merged.
#include "adapters/codex/discovery/codex_discovery.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "adapters/codex/state_database.hpp"
#include "codex_fixture.hpp"
#include "os/unix/proc_fields.hpp"
#include "os/unix/unique_fd.hpp"

namespace mivak {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CodexHome;

// Zero-pads n to twelve decimal digits in the last group, so uuid(7) is
// "00000000-0000-4000-8000-000000000007", 36 characters plus the terminator that fill text.
std::string uuid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// Shapes a thread/read answer as {"thread": {"id", "cwd", "status"}}, so each test can give any
// JSON for cwd and status.
Json thread_answer(const std::string& id, const Json& cwd, const Json& status) {
    Json thread = Json::object();
    thread["id"] = id;
    thread["cwd"] = cwd;
    thread["status"] = status;
    return Json::object({{"thread", thread}});
}

Json status_of(const char* type) { return Json::object({{"type", type}}); }

// The requests one socket saw, and how it answers them.
struct Script {
    // Answers thread/loaded/list, given its params.
    std::function<Result<Json>(const Json& params)> list;
    // Answers thread/read, keyed by the requested threadId; an id missing here is refused.
    std::map<std::string, std::function<Result<Json>()>> threads;
    // Every request in order, as the method, a space and the dumped params.
    std::vector<std::string> requests;
};

// Records each request in its Script and answers from it, so discovery runs without a socket.
class ScriptedConnection final : public RpcConnection {
public:
    explicit ScriptedConnection(Script& script) : script_(script) {}
    Result<Json> request(std::string_view method, const Json& params) override {
        script_.requests.push_back(std::string(method) + " " + params.dump());
        // Every other method is treated as a thread read keyed by threadId.
        if (method == "thread/loaded/list") return script_.list(params);
        auto found = script_.threads.find(params["threadId"].get<std::string>());
        // An unknown id gets an RPC rejection code, which is how uuid(9) in the first test is
        // refused.
        if (found == script_.threads.end()) return CodedError::owned_code("codex_rpc_rejected:-32600");
        return found->second();
    }

private:
    Script& script_;
};

// Ignores the socket path and hands out a new ScriptedConnection over the same Script, so the
// Script must outlive every connection.
AppServerConnect connect_to(Script& script) {
    return [&script](const std::string&) -> Result<RpcConnectionPtr> {
        return RpcConnectionPtr(std::make_unique<ScriptedConnection>(script));
    };
}

// One page holding `ids`, with no further page.
std::function<Result<Json>(const Json&)> one_page(Json ids) {
    // Ignores the cursor it is given and always answers with a null nextCursor.
    return [ids](const Json&) -> Result<Json> { return Json::object({{"data", ids}, {"nextCursor", nullptr}}); };
}

// Collects session_id from each session in order; every session must carry a string id.
std::vector<std::string> ids_of(const std::vector<Json>& sessions) {
    std::vector<std::string> ids;
    for (const Json& session : sessions) ids.push_back(session["session_id"].get<std::string>());
    return ids;
}

// Only threads whose read verifies and whose status counts as live become sessions, and the rest
// make the source partial with a rejected count.
TEST(CodexAppServerDiscoveryTest, LiveThreadsBecomeSessionsAndTheUnverifiableAreCounted) {
    Script script;
    std::string upper = uuid(2);
    // The listing carries this uppercase spelling of uuid(2); the read is looked up under the
    // lowercase key and the session reports uuid(2), so the id is lowercased before use.
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    script.list = one_page(Json::array({uuid(1), uuid(1), "junk", 5, upper, uuid(3), uuid(4), uuid(5), uuid(6),
                                        uuid(7), uuid(8), uuid(9)}));
    // Wraps a fixed answer in a callable for the threads map.
    auto answer = [](Json value) { return [value] { return Result<Json>(value); }; };
    script.threads[uuid(1)] = answer(thread_answer(uuid(1), "/ws/one", status_of("idle")));
    script.threads[uuid(2)] = answer(thread_answer(upper, "/ws/two", status_of("active")));
    script.threads[uuid(3)] = answer(thread_answer(uuid(3), "/ws", status_of("notLoaded")));
    Json no_input = thread_answer(uuid(4), "/ws", status_of("idle"));
    no_input["thread"]["canAcceptDirectInput"] = false;
    script.threads[uuid(4)] = answer(no_input);
    script.threads[uuid(5)] = answer(thread_answer(uuid(5), "relative/ws", status_of("idle")));
    script.threads[uuid(6)] = answer(thread_answer(uuid(6), "/ws/six", status_of("systemError")));
    script.threads[uuid(7)] = answer(thread_answer(uuid(7), "/ws", status_of("sleeping")));
    // The answer names uuid(1) for a read of uuid(8), so the read does not verify uuid(8).
    script.threads[uuid(8)] = answer(thread_answer(uuid(1), "/ws", status_of("idle")));  // another thread
    // uuid(9) is refused by the server.

    DiscoveredSessions found = discover_app_server_sessions({"/run/codex.sock"}, connect_to(script));
    // Idle, active and systemError count as live; notLoaded, sleeping, no direct input, a relative
    // cwd, a mismatched id and a refused read do not. Order follows the listing.
    EXPECT_EQ(ids_of(found.sessions), (std::vector<std::string>{uuid(1), uuid(2), uuid(6)}));
    // The session reports the lowercase id with the answer's cwd and status.
    EXPECT_EQ(found.sessions[1].dump(), Json::object({{"harness", "codex"},
                                                      {"session_id", uuid(2)},
                                                      {"workspace", "/ws/two"},
                                                      {"runtime_status", "active"},
                                                      {"source", "codex_app_server"},
                                                      {"socket", "/run/codex.sock"}})
                                            .dump());
    ASSERT_EQ(found.sources.size(), 1u);
    EXPECT_EQ(found.sources[0].dump(), Json::object({{"harness", "codex"},
                                                     {"source", "codex_app_server"},
                                                     {"socket", "/run/codex.sock"},
                                                     {"status", "partial"},
                                                     {"rejected", 6},
                                                     {"detail", "Some loaded records could not be verified."}})
                                           .dump());
    // The duplicate and the refused elements were never read.
    EXPECT_EQ(script.requests.size(), 1u + 9u);
    // The first listing asks from a null cursor with a page size of 100.
    EXPECT_EQ(script.requests[0], R"(thread/loaded/list {"cursor":null,"limit":100})");
    // Thread reads ask without turns.
    EXPECT_EQ(script.requests[1], "thread/read {\"threadId\":\"" + uuid(1) + "\",\"includeTurns\":false}");
}

// Only a boolean true ephemeral leaves the thread out. Any other value, or none, keeps it, and the
// source stays "ok", so a left-out thread is not counted as rejected.
TEST(CodexAppServerDiscoveryTest, OnlyAnEphemeralTrueThreadIsLeftOut) {
    // Codex's helper threads read as "ephemeral": true; any other value, or none, is no such mark.
    struct Case {
        std::optional<Json> ephemeral;
        std::size_t sessions;
    };
    const Case cases[] = {{Json(true), 0}, {Json(false), 1}, {std::nullopt, 1},
                          {Json("true"), 1}, {Json(1), 1},   {Json(nullptr), 1}};
    for (const Case& c : cases) {
        Script script;
        script.list = one_page(Json::array({uuid(1)}));
        Json thread = thread_answer(uuid(1), "/ws", status_of("idle"));
        if (c.ephemeral) thread["thread"]["ephemeral"] = *c.ephemeral;
        script.threads[uuid(1)] = [thread] { return Result<Json>(thread); };
        DiscoveredSessions found = discover_app_server_sessions({"/run/codex.sock"}, connect_to(script));
        // Names the row in failure messages.
        std::string name = c.ephemeral ? c.ephemeral->dump() : "absent";
        EXPECT_EQ(found.sessions.size(), c.sessions) << name;
        EXPECT_EQ(found.sources.at(0).dump(), Json::object({{"harness", "codex"},
                                                            {"source", "codex_app_server"},
                                                            {"socket", "/run/codex.sock"},
                                                            {"status", "ok"}})
                                                  .dump())
            << name;
    }
}

// A malformed or refused listing leaves the source unavailable with nothing found. A bad cursor,
// the page limit or a read timeout end it partial with the sessions read so far. An OS error on a
// read makes it unavailable.
TEST(CodexAppServerDiscoveryTest, ListingEndsByTheErrorThatStopsIt) {
    struct Case {
        const char* name;
        std::function<void(Script&)> set_up;
        std::string status;
        std::string detail;
        std::size_t sessions;
    };
    auto idle = [](int n) { return [n] { return Result<Json>(thread_answer(uuid(n), "/ws", status_of("idle"))); }; };
    // Serves one id per page: page k lists uuid(k) and returns cursors[k-1] as its next cursor,
    // then null once they run out. With {"a","b","a"}, the third page repeats "a".
    auto pages = [](std::vector<Json> cursors) {
        return [cursors, page = std::size_t(0)](const Json&) mutable -> Result<Json> {
            Json next = page < cursors.size() ? cursors[page] : Json(nullptr);
            return Json::object({{"data", Json::array({uuid(static_cast<int>(++page))})}, {"nextCursor", next}});
        };
    };
    const Case cases[] = {
        {"list not an object", [](Script& s) { s.list = one_page(Json(nullptr)); }, "unavailable",
         "invalid_loaded_threads_response", 0},
        {"list data not an array",
         [](Script& s) { s.list = [](const Json&) -> Result<Json> { return Json::object({{"data", 1}}); }; },
         "unavailable", "invalid_loaded_threads_response", 0},
        {"list refused",
         [](Script& s) { s.list = [](const Json&) -> Result<Json> { return CodedError::code("codex_rpc_closed"); }; },
         "unavailable", "codex_rpc_closed", 0},
        {"repeated cursor",
         [&](Script& s) {
             // The third page's id is still read, making 3 sessions, but the repeated cursor is
             // not followed.
             s.list = pages({"a", "b", "a"});
             for (int n = 1; n <= 4; ++n) s.threads[uuid(n)] = idle(n);
         },
         "partial", "invalid_discovery_cursor", 3},
        {"cursor of another type",
         [&](Script& s) {
             // A numeric cursor is refused, so listing stops after the first page's one id.
             s.list = pages({Json(7)});
             s.threads[uuid(1)] = idle(1);
         },
         "partial", "invalid_discovery_cursor", 1},
        {"a 21st cursor",
         [&](Script& s) {
             // Twenty cursors are followed, giving 21 pages and 21 sessions; the 21st page's
             // cursor "c20" is not followed, which ends the listing at the discovery limit.
             std::vector<Json> cursors;
             for (int n = 0; n < 21; ++n) cursors.push_back("c" + std::to_string(n));
             s.list = pages(cursors);
             for (int n = 1; n <= 22; ++n) s.threads[uuid(n)] = idle(n);
         },
         "partial", "codex_discovery_limit", 21},
        {"thread read timed out",
         [&](Script& s) {
             s.list = one_page(Json::array({uuid(1), uuid(2), uuid(3)}));
             s.threads[uuid(1)] = idle(1);
             // The timeout ends reading, so uuid(3) is never read and only uuid(1) remains.
             s.threads[uuid(2)] = [] { return Result<Json>(CodedError::code("codex_rpc_timeout")); };
             s.threads[uuid(3)] = idle(3);
         },
         "partial", "codex_rpc_timeout", 1},
        {"thread read hit an operating-system error",
         [&](Script& s) {
             s.list = one_page(Json::array({uuid(1)}));
             // ECONNRESET maps to connection_closed and leaves the source unavailable with no
             // sessions.
             s.threads[uuid(1)] = [] { return Result<Json>(CodedError::io(ECONNRESET)); };
         },
         "unavailable", "connection_closed", 0},
    };
    for (const Case& c : cases) {
        Script script;
        c.set_up(script);
        DiscoveredSessions found = discover_app_server_sessions({"/run/codex.sock"}, connect_to(script));
        const Json& source = found.sources.at(0);
        EXPECT_EQ(source["status"], c.status) << c.name;
        EXPECT_EQ(source["detail"], c.detail) << c.name;
        // A next_action hint accompanies only an unavailable source.
        EXPECT_EQ(source.contains("next_action"), c.status == "unavailable") << c.name;
        EXPECT_FALSE(source.contains("rejected")) << c.name;
        EXPECT_EQ(found.sessions.size(), c.sessions) << c.name;
    }
}

// After 200 reads the limit ends the listing as partial. The repeat of uuid(1) after them is never
// reached, so the requests are one listing and 200 reads.
TEST(CodexAppServerDiscoveryTest, TwoHundredIdsAreTheMostOneSocketReads) {
    Json ids = Json::array();
    for (int n = 1; n <= 200; ++n) ids.push_back(uuid(n));
    // The limit is tested before the duplicate test: a repeat after 200 ids ends the listing.
    ids.push_back(uuid(1));
    Script script;
    script.list = one_page(ids);
    for (int n = 1; n <= 200; ++n)
        script.threads[uuid(n)] = [n] { return Result<Json>(thread_answer(uuid(n), "/ws", status_of("idle"))); };
    DiscoveredSessions found = discover_app_server_sessions({"/run/codex.sock"}, connect_to(script));
    EXPECT_EQ(found.sessions.size(), 200u);
    EXPECT_EQ(found.sources[0]["status"], "partial");
    EXPECT_EQ(found.sources[0]["detail"], "codex_discovery_limit");
    EXPECT_EQ(script.requests.size(), 201u);
}

TEST(CodexAppServerDiscoveryTest, TimeBudgetIsTestedBeforeEachListAndEachThread) {
    Script spent;
    spent.list = one_page(Json::array());
    // A zero budget fails before any request, with codex_discovery_time_limit.
    DiscoveredSessions none = discover_app_server_sessions({"/run/codex.sock"}, connect_to(spent), 0ns);
    EXPECT_EQ(none.sources[0]["status"], "unavailable");
    EXPECT_EQ(none.sources[0]["detail"], "codex_discovery_time_limit");
    EXPECT_TRUE(spent.requests.empty());

    Script slow;
    slow.list = one_page(Json::array({uuid(1), uuid(2)}));
    slow.threads[uuid(1)] = [] {
        std::this_thread::sleep_for(60ms);
        return Result<Json>(thread_answer(uuid(1), "/ws", status_of("active")));
    };
    // The 60 ms read spends the 50 ms budget, so uuid(2) is not read. uuid(1) is kept and the
    // source is partial with codex_discovery_limit.
    DiscoveredSessions one = discover_app_server_sessions({"/run/codex.sock"}, connect_to(slow), 50ms);
    EXPECT_EQ(ids_of(one.sessions), std::vector<std::string>{uuid(1)});
    EXPECT_EQ(one.sources[0]["status"], "partial");
    EXPECT_EQ(one.sources[0]["detail"], "codex_discovery_limit");
}

// Paths are made absolute against the working directory and normalised lexically, so "sock", its
// absolute form and "./x/../sock" connect once even though x does not exist. Each distinct socket
// gets its own source, and a refused connect is unavailable with the connector's code and a hint.
TEST(CodexAppServerDiscoveryTest, SocketsAreResolvedOnceEachAndAFailedConnectIsUnavailable) {
    test::TempDir dir;
    std::vector<std::string> connected;
    AppServerConnect refuse = [&](const std::string& path) -> Result<RpcConnectionPtr> {
        connected.push_back(path);
        return CodedError::code("recipient_socket_unavailable");
    };
    std::string cwd = fs::current_path();
    // The working directory is changed so relative paths resolve in the temporary directory, and
    // it is restored before any assertion can end the test.
    fs::current_path(dir.path());
    DiscoveredSessions found = discover_app_server_sessions({"sock", dir.file("sock"), "./x/../sock", "other"}, refuse);
    fs::current_path(cwd);
    // Connections follow each socket's first appearance in the list.
    EXPECT_EQ(connected, (std::vector<std::string>{dir.file("sock"), dir.file("other")}));
    ASSERT_EQ(found.sources.size(), 2u);
    EXPECT_EQ(found.sources[0].dump(),
              Json::object({{"harness", "codex"},
                            {"source", "codex_app_server"},
                            {"socket", dir.file("sock")},
                            {"status", "unavailable"},
                            {"detail", "recipient_socket_unavailable"},
                            {"next_action",
                             "Check the running Codex app-server socket and permissions, or pass --codex-socket. "
                             "Embedded clients without a socket are outside this source's coverage."}})
                  .dump());
}

// An app-server session drops only the writer session with the same id and workspace. The same id
// elsewhere and other ids follow the app-server sessions, and both sides' sources are kept.
TEST(CodexDiscoveryMergeTest, WriterSessionsAnAppServerReportsAreDropped) {
    auto session = [](const std::string& id, const char* workspace, const char* source) {
        return Json::object({{"harness", "codex"}, {"session_id", id}, {"workspace", workspace}, {"source", source}});
    };
    // Each DiscoveredSessions is built as sessions first, then sources.
    DiscoveredSessions servers{{session(uuid(1), "/ws", "codex_app_server")}, {Json::object({{"source", "a"}})}};
    DiscoveredSessions writers{{session(uuid(1), "/ws", "codex_writer_locks"), session(uuid(1), "/other", "codex_writer_locks"),
                                session(uuid(2), "/ws", "codex_writer_locks")},
                               {Json::object({{"source", "w"}})}};
    DiscoveredSessions merged = merge_codex_discovery(servers, writers);
    ASSERT_EQ(merged.sessions.size(), 3u);
    EXPECT_EQ(merged.sessions[0]["source"], "codex_app_server");
    EXPECT_EQ(merged.sessions[1]["workspace"], "/other");
    EXPECT_EQ(merged.sessions[2]["session_id"], uuid(2));
    EXPECT_EQ(merged.sources.size(), 2u);
    // With no writer scan only the app-server result remains.
    EXPECT_EQ(merge_codex_discovery(servers, std::nullopt).sessions.size(), 1u);
}

// A blob becomes the marker {"blob":true} without its bytes, infinity becomes null, and text that
// is not valid UTF-8 is an invalid_utf8 error.
TEST(CodexDiscoveryTest, SqlValuesAsJson) {
    EXPECT_EQ(sql_value_json(SqlValue())->dump(), "null");
    EXPECT_EQ(sql_value_json(SqlValue(std::int64_t{-4}))->dump(), "-4");
    EXPECT_EQ(sql_value_json(SqlValue(0.5))->dump(), "0.5");
    EXPECT_EQ(sql_value_json(SqlValue(std::numeric_limits<double>::infinity()))->dump(), "null");
    EXPECT_EQ(sql_value_json(SqlValue(std::string("cli")))->dump(), "\"cli\"");
    EXPECT_EQ(sql_value_json(SqlValue(SqlBlob{"\x01"}))->dump(), R"({"blob":true})");
    auto bad = sql_value_json(SqlValue(std::string("\xff")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(error_code(bad.error()), "invalid_utf8");
}

// A lock directory in the Codex home whose files the test holds writer locks on.
class WriterLocksTest : public ::testing::Test {
protected:
    // Each fixture has its own temporary Codex home, so lock directories never mix between tests.
    WriterLocksTest() : locks_(codex_.home() + "/thread-writer-locks") { fs::create_directory(locks_); }

    // Opens (creating) a lock file and takes an exclusive flock on it.
    UniqueFd hold(const std::string& name) {
        // Creates the lock file with mode 0600; the returned descriptor keeps the lock while the
        // caller holds it.
        UniqueFd fd(::open((locks_ + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd.valid());
        // LOCK_NB makes a conflicting holder fail at once instead of waiting.
        EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
        return fd;
    }

    // Whether the kernel's lock table names the file by the inode stat gives (not so on some
    // layered file systems).
    bool lock_table_shows(const std::string& name) {
        struct stat status {};
        ::stat((locks_ + "/" + name).c_str(), &status);
        auto table = read_whole_file("/proc/locks");
        // /proc/locks gives each lock's file as major:minor:inode followed by a space, so the
        // inode is searched between a colon and a space.
        return table && table->find(":" + std::to_string(status.st_ino) + " ") != std::string::npos;
    }

    CodexHome codex_;
    std::string locks_;
};

// Only uuid(1) qualifies, as a held UUID-named lock whose saved thread is an unarchived CLI
// thread. uuid(2) is archived, notes.lock is not a UUID name, uuid(4) is released and the uuid(5)
// link is not reported. uuid(3) has no saved row, which makes the source partial.
TEST_F(WriterLocksTest, HeldLocksOfSavedCliThreadsAreSessions) {
    UniqueFd live = hold(uuid(1) + ".lock");
    // Discovery reads the kernel's lock table, so a file system whose inodes it does not list
    // would find nothing.
    if (!lock_table_shows(uuid(1) + ".lock")) GTEST_SKIP() << "/proc/locks does not show this file system's inodes";
    UniqueFd archived = hold(uuid(2) + ".lock");
    UniqueFd unsaved = hold(uuid(3) + ".lock");
    UniqueFd not_named = hold("notes.lock");
    // The returned UniqueFd is destroyed at the end of the statement, closing it and releasing the
    // lock while the file stays.
    hold(uuid(4) + ".lock");  // released at once: not held
    fs::create_symlink(locks_ + "/" + uuid(1) + ".lock", locks_ + "/" + uuid(5) + ".lock");
    codex_.state("INSERT INTO threads VALUES ('" + uuid(1) + "', '%ws', 0, 'cli'), ('" + uuid(2) +
                 "', '%ws', 1, 'cli'), ('" + uuid(4) + "', '%ws', 0, 'cli'), ('" + uuid(5) + "', '%ws', 0, 'cli');");

    // The reported pid is this test process, which holds every lock, and a writer lock names no
    // socket.
    DiscoveredSessions found = discover_codex_writers(locks_);
    ASSERT_EQ(found.sessions.size(), 1u);
    EXPECT_EQ(found.sessions[0].dump(), Json::object({{"harness", "codex"},
                                                      {"session_id", uuid(1)},
                                                      {"workspace", codex_.workspace()},
                                                      {"runtime_status", "writer_active"},
                                                      {"runtime_reason", "kernel_writer_lock"},
                                                      {"source", "codex_writer_locks"},
                                                      {"pid", ::getpid()},
                                                      {"socket", nullptr}})
                                            .dump());
    EXPECT_EQ(found.sources.at(0).dump(), Json::object({{"harness", "codex"},
                                                        {"source", "codex_writer_locks"},
                                                        {"status", "partial"},
                                                        {"path", locks_},
                                                        {"scope", "CLI writers visible in this Linux process namespace."},
                                                        {"detail", "Some held writers have no saved address yet."}})
                                              .dump());
}

TEST_F(WriterLocksTest, InvalidSavedAddressesAreCountedAndDatabaseFailuresReported) {
    UniqueFd held = hold(uuid(1) + ".lock");
    if (!lock_table_shows(uuid(1) + ".lock")) GTEST_SKIP() << "/proc/locks does not show this file system's inodes";
    // A held lock needs a database look-up, so no database leaves the source unavailable.
    DiscoveredSessions no_database = discover_codex_writers(locks_);
    EXPECT_EQ(no_database.sources[0]["status"], "unavailable");
    EXPECT_EQ(no_database.sources[0]["detail"], "client_database_unavailable");

    // A relative saved cwd is rejected and counted, leaving no session and a partial source.
    codex_.state("INSERT INTO threads VALUES ('" + uuid(1) + "', 'relative', 0, 'cli');");
    DiscoveredSessions invalid = discover_codex_writers(locks_);
    EXPECT_TRUE(invalid.sessions.empty());
    EXPECT_EQ(invalid.sources[0]["status"], "partial");
    EXPECT_EQ(invalid.sources[0]["detail"], "Some held writers have an invalid saved address.");
    EXPECT_EQ(invalid.sources[0]["rejected"], 1);
}

TEST_F(WriterLocksTest, MissingLockDirectoryIsUnavailable) {
    // A missing lock directory is unavailable with file_not_found.
    DiscoveredSessions found = discover_codex_writers(codex_.home() + "/absent");
    EXPECT_TRUE(found.sessions.empty());
    EXPECT_EQ(found.sources[0]["status"], "unavailable");
    EXPECT_EQ(found.sources[0]["detail"], "file_not_found");
    // No lock held: nothing is looked up, so a missing state database is no failure.
    DiscoveredSessions idle = discover_codex_writers(locks_);
    EXPECT_EQ(idle.sources[0]["status"], "ok");
}

}  // namespace
}  // namespace mivak
