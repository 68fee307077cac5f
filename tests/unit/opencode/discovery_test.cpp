// OpenCode session discovery: server records, the saved database and how both are merged.
#include "adapters/opencode/session_discovery.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>

#include "adapters/opencode/discovered_records.hpp"
#include "adapters/opencode/saved_sessions.hpp"
#include "../os/os_test_support.hpp"
#include "fake_http_server.hpp"
#include "store/sqlite.hpp"

namespace mivak {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeHttpServer;
using testing::ScopedEnv;

// The first answer in every script, because discovery asks /global/health before anything else;
// the version given here is what appears in a source's "version" field.
json health() { return {{"body", R"({"healthy":true,"version":"1.4.2"})"}}; }
json body(const json& value) { return {{"body", value.dump()}}; }

json record(const std::string& id, const std::string& directory, json time = json::object()) {
    return {{"id", id}, {"directory", directory}, {"time", std::move(time)}};
}

// Loopback URL without a trailing slash; the first test passes it with one and expects this form
// back in the source, so the slash is stripped.
std::string url_of(const FakeHttpServer& server) { return "http://127.0.0.1:" + std::to_string(server.port()); }

// Each test gets its own temporary XDG_DATA_HOME, so the saved database is looked up at
// <dir>/opencode/opencode.db (the path checked in the merge test) and starts out absent.
class OpenCodeDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::make_temp_dir();
        // Held in a unique_ptr because the temporary directory is only known once SetUp runs; the
        // old value comes back when the fixture is destroyed, after TearDown.
        data_home_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", dir_.string());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The saved database with the given statements run after the table is created.
    void make_database(const std::string& statements,
                       const std::string& table = "CREATE TABLE session (id TEXT, directory TEXT, time_updated, "
                                                  "parent_id TEXT, time_archived INTEGER);") {
        // The default table has every column the reader queries; passing a different `table` lets
        // a test leave one out, as the failure test does with time_archived.
        fs::create_directories(dir_ / "opencode");
        auto connection = SqliteConnection::open(dir_ / "opencode/opencode.db",
                                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(connection.ok());
        // Schema and statements run as one batch so the inserts always find the table; an ASSERT
        // failure here leaves only this helper, and the calling test keeps running.
        ASSERT_TRUE(execute_batch(*connection, table + statements).ok());
    }

    fs::path dir_;
    std::unique_ptr<ScopedEnv> data_home_;
    // Unset for every test and restored afterwards, so a value in the surrounding environment
    // cannot leak into these runs.
    ScopedEnv password_{"OPENCODE_SERVER_PASSWORD", std::nullopt};
};

TEST_F(OpenCodeDiscoveryTest, ServerRecordsAreTakenSkippedOrRejected) {
    // Ten entries: three are kept, in listing order, and of the seven dropped, five are counted in
    // `rejected`. A non-string parentID (null or 0) still counts as top-level, and a floating
    // updated time gives a null updated_at instead of a rejection.
    json records = json::array({
        record("ses_top", "/p", {{"updated", 1999}}),
        {{"id", "ses_nulls"}, {"directory", "/p"}, {"parentID", nullptr}, {"time", {{"updated", 1.5e3}}}},
        {{"id", "ses_child"}, {"directory", "/p"}, {"parentID", "ses_top"}, {"time", json::object()}},
        {{"id", "ses_zero_parent"}, {"directory", "/p"}, {"parentID", 0}, {"time", {{"updated", -1}}}},
        record("ses_archived", "/p", {{"archived", 0}}),
        {{"id", "ses_no_time"}, {"directory", "/p"}, {"parentID", "x"}},  // rejected even as a child
        record("bad id", "/p"),
        record("ses_empty_dir", ""),
        record("ses_paused", "/p"),
        "not an object",
    });
    // Statuses are keyed by session id; a kept session absent from this map, such as
    // ses_zero_parent, comes back as idle.
    json statuses = {{"ses_top", {{"type", "retry"}}}, {"ses_paused", {{"type", "paused"}}}};
    FakeHttpServer server(json::array({health(), body(records), body(statuses)}));

    // The directory "/p q" is sent URL-encoded as %2Fp+q on both the listing and the status
    // request.
    DiscoveredSessions found = discover_opencode_sessions(std::vector<std::string>{url_of(server) + "/"},
                                                          std::string("/p q"));
    ASSERT_EQ(found.sources.size(), 2u);
    Json expected_source = Json::object();
    expected_source["harness"] = "opencode";
    expected_source["source"] = "opencode_server";
    expected_source["url"] = url_of(server);
    // Partial rather than ok because records were rejected; the count goes into "rejected" and the
    // detail names the reason.
    expected_source["status"] = "partial";
    expected_source["version"] = "1.4.2";
    expected_source["error"] = nullptr;
    expected_source["detail"] = "opencode_invalid_session_records";
    expected_source["rejected"] = 5;
    EXPECT_EQ(found.sources[0].dump(), expected_source.dump());

    ASSERT_EQ(found.sessions.size(), 3u);
    // ses_top's 1999 ms round down to updated_at 1, and its "retry" status is copied with
    // runtime_reason server_status.
    EXPECT_EQ(found.sessions[0].dump(),
              R"({"harness":"opencode","session_id":"ses_top","workspace":"/p","runtime_status":"retry",)"
              R"("runtime_reason":"server_status","source":"opencode_server","url":")" +
                  url_of(server) + R"(","updated_at":1})");
    EXPECT_EQ(found.sessions[1]["session_id"], "ses_nulls");
    EXPECT_EQ(found.sessions[1]["updated_at"], nullptr);
    EXPECT_EQ(found.sessions[2]["session_id"], "ses_zero_parent");
    EXPECT_EQ(found.sessions[2]["updated_at"], -1);
    EXPECT_EQ(found.sessions[2]["runtime_status"], "idle");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["target"], "/global/health");
    EXPECT_EQ(requests[1]["target"], "/session?directory=%2Fp+q");
    EXPECT_EQ(requests[2]["target"], "/session/status?directory=%2Fp+q");
}

TEST_F(OpenCodeDiscoveryTest, ASessionIsReportedOnceFromItsFirstSource) {
    // ses_shared is also listed by both servers; ses_saved stores its time as text, which yields a
    // null updated_at; ses_sub has a parent and ses_old an archive time, so neither is reported,
    // yet the source stays ok.
    make_database("INSERT INTO session VALUES ('ses_shared', '/db', 5000, NULL, NULL);"
                  "INSERT INTO session VALUES ('ses_saved', '/db', '7000', NULL, NULL);"
                  "INSERT INTO session VALUES ('ses_sub', '/db', 9000, 'ses_shared', NULL);"
                  "INSERT INTO session VALUES ('ses_old', '/db', 9000, NULL, 17);");
    json listing = json::array({record("ses_shared", "/one")});
    FakeHttpServer first(json::array({health(), body(listing), body(json::object())}));
    // The second server reports the same id under another directory; only the first server's copy
    // is kept.
    FakeHttpServer second(json::array({health(), body(json::array({record("ses_shared", "/two")})), body(json::object())}));

    DiscoveredSessions found =
        discover_opencode_sessions(std::vector<std::string>{url_of(first), url_of(second)}, std::nullopt);
    ASSERT_EQ(found.sources.size(), 3u);
    EXPECT_EQ(found.sources[0]["status"], "ok");
    EXPECT_EQ(found.sources[1]["status"], "ok");
    EXPECT_EQ(found.sources[2]["status"], "ok");
    EXPECT_EQ(found.sources[2]["path"], (dir_ / "opencode/opencode.db").string());
    // ses_shared once, from the first server, plus ses_saved from the database; the database's
    // copy of ses_shared is dropped because a server already reported it.
    ASSERT_EQ(found.sessions.size(), 2u);
    EXPECT_EQ(found.sessions[0]["workspace"], "/one");
    EXPECT_EQ(found.sessions[0]["url"], url_of(first));
    EXPECT_EQ(found.sessions[1].dump(),
              R"({"harness":"opencode","session_id":"ses_saved","workspace":"/db","runtime_status":"unknown",)"
              R"("runtime_reason":"saved_metadata_only","source":"opencode_saved","url":null,"updated_at":null})");
    EXPECT_EQ(first.requests()[1]["target"], "/session");  // no directory without a workspace
}

TEST_F(OpenCodeDiscoveryTest, UnusableServersAreUnavailableWithTheirCode) {
    struct Case {
        json answers;
        std::string code;
        bool version;
    };
    // Each case scripts one server; `version` says whether the health check got far enough to
    // record a version. A 404 on the status request and an empty 200 body each map to their own
    // code.
    const Case cases[] = {
        {json::array({health(), body(json::object()), body(json::object())}), "opencode_invalid_response", true},
        {json::array({health(), {{"status", 401}}}), "opencode_unauthorized", true},
        {json::array({health(), {{"body", ""}}}), "opencode_http_200", true},
        {json::array({health(), body(json::array()), {{"status", 404}}}), "recipient_not_in_opencode_server", true},
        {json::array({{{"body", R"({"healthy":false,"version":"1"})"}}}), "opencode_invalid_response", false},
    };
    for (const auto& c : cases) {
        // Requests beyond the script reuse the last answer, so the unhealthy case would reply the
        // same way to anything further.
        FakeHttpServer server(c.answers);
        auto found = discover_opencode_sessions(std::vector<std::string>{url_of(server)}, std::nullopt);
        EXPECT_TRUE(found.sessions.empty());
        EXPECT_EQ(found.sources[0]["status"], "unavailable") << c.answers.dump();
        EXPECT_EQ(found.sources[0]["error"], c.code) << c.answers.dump();
        EXPECT_EQ(found.sources[0]["version"].is_string(), c.version) << c.answers.dump();
    }

    // A non-loopback host and a non-http scheme are refused with url null; the saved-database
    // source still follows as the third entry.
    auto refused = discover_opencode_sessions(std::vector<std::string>{"http://10.0.0.1:4096", "ftp://x"}, std::nullopt);
    EXPECT_EQ(refused.sources[0].dump(),
              R"({"harness":"opencode","source":"opencode_server","url":null,"status":"unavailable",)"
              R"("version":null,"error":"opencode_url_must_be_loopback","detail":null})");
    EXPECT_EQ(refused.sources[1]["error"], "invalid_opencode_url");
    EXPECT_EQ(refused.sources[2]["error"], "opencode_saved_metadata_missing");

    auto none = discover_opencode_sessions(std::vector<std::string>{}, std::nullopt);
    EXPECT_EQ(none.sources.size(), 1u);  // an empty list asks no server
}

TEST_F(OpenCodeDiscoveryTest, SavedSessionsAreLimitedToTheFiftyNewest) {
    std::string rows;
    // Row i is updated at i*1000 ms, that is i seconds; ses_55 alone has an empty directory.
    for (int i = 0; i < 60; ++i)
        rows += "INSERT INTO session VALUES ('ses_" + std::to_string(i) + "', '" + (i == 55 ? "" : "/w") + "', " +
                std::to_string(i * 1000) + ", NULL, NULL);";
    rows += "INSERT INTO session VALUES ('ses_neg', '/w', -1, NULL, NULL);";
    make_database("BEGIN;" + rows + "COMMIT;");
    auto found = read_saved_opencode_sessions(saved_opencode_database());
    EXPECT_EQ(found.source.dump(),
              R"({"harness":"opencode","source":"opencode_saved","path":")" + (dir_ / "opencode/opencode.db").string() +
                  R"(","status":"partial","error":null,"detail":"opencode_saved_session_limit_reached","rejected":1})");
    // The limit applies before rows are checked: the fifty newest are ses_59 down to ses_10, and
    // dropping ses_55 for its empty directory leaves 49. The detail names the limit even though a
    // row was also rejected.
    ASSERT_EQ(found.sessions.size(), 49u);
    EXPECT_EQ(found.sessions.front()["session_id"], "ses_59");
    EXPECT_EQ(found.sessions.front()["updated_at"], 59);
    EXPECT_EQ(found.sessions.back()["session_id"], "ses_10");
}

TEST_F(OpenCodeDiscoveryTest, SavedDatabaseFailuresMakeTheSourceUnavailable) {
    auto missing = read_saved_opencode_sessions(saved_opencode_database());
    EXPECT_EQ(missing.source["error"], "opencode_saved_metadata_missing");

    // A directory at the database path counts as missing, not as a database that fails to open.
    fs::create_directories(dir_ / "opencode/opencode.db");
    auto directory = read_saved_opencode_sessions(saved_opencode_database());
    EXPECT_EQ(directory.source["error"], "opencode_saved_metadata_missing");
    fs::remove(dir_ / "opencode/opencode.db");

    // Without time_archived the read fails, so the whole source is unavailable with a null detail
    // instead of partial.
    make_database("INSERT INTO session VALUES ('ses_1', '/w', 1, NULL);",
                  "CREATE TABLE session (id TEXT, directory TEXT, time_updated INTEGER, parent_id TEXT);");
    auto no_column = read_saved_opencode_sessions(saved_opencode_database());
    EXPECT_EQ(no_column.source["status"], "unavailable");
    EXPECT_EQ(no_column.source["error"], "opencode_saved_database_unavailable");
    EXPECT_EQ(no_column.source["detail"], nullptr);
    EXPECT_TRUE(no_column.sessions.empty());
}

// OpenCode may hold its database locked for a moment: the read waits up to 3 seconds for the
// lock, then gives up with the database's code.
TEST_F(OpenCodeDiscoveryTest, ALockedDatabaseIsWaitedForThreeSeconds) {
    using Clock = std::chrono::steady_clock;
    make_database("INSERT INTO session VALUES ('ses_1', '/w', 1000, NULL, NULL);");
    auto writer = SqliteConnection::open(dir_ / "opencode/opencode.db", SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(writer.ok());

    // An exclusive transaction blocks readers until COMMIT, so the read below has to wait.
    ASSERT_TRUE(execute_batch(*writer, "BEGIN EXCLUSIVE;").ok());
    auto start = Clock::now();
    auto held = read_saved_opencode_sessions(saved_opencode_database());
    auto waited = Clock::now() - start;
    EXPECT_EQ(held.source["status"], "unavailable");
    EXPECT_EQ(held.source["error"], "opencode_saved_database_unavailable");
    EXPECT_TRUE(held.sessions.empty());
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_LT(waited, std::chrono::milliseconds(4500));

    // Still held: released while the next read waits, which then completes.
    test::OnceWaiting releaser([&] { EXPECT_TRUE(execute_batch(*writer, "COMMIT;").ok()); });
    // Starts while the lock is still held and succeeds once the releaser commits, so the row
    // inserted by make_database is returned.
    auto released = read_saved_opencode_sessions(saved_opencode_database());
    EXPECT_EQ(released.source["status"], "ok");
    ASSERT_EQ(released.sessions.size(), 1u);
}

TEST_F(OpenCodeDiscoveryTest, ARowWithoutAValidIdIsRejected) {
    // An upper-case id, a NULL id and a blob id are each rejected; only ses_ok is kept, and its
    // 500 ms round down to 0.
    make_database("INSERT INTO session VALUES ('SES_1', '/w', 3000, NULL, NULL);"
                  "INSERT INTO session VALUES (NULL, '/w', 2000, NULL, NULL);"
                  "INSERT INTO session VALUES (x'736573ff31', '/w', 1000, NULL, NULL);"
                  "INSERT INTO session VALUES ('ses_ok', '/w', 500, NULL, NULL);");
    auto found = read_saved_opencode_sessions(saved_opencode_database());
    EXPECT_EQ(found.source["status"], "partial");
    EXPECT_EQ(found.source["detail"], "opencode_invalid_saved_metadata");
    EXPECT_EQ(found.source["rejected"], 3);
    ASSERT_EQ(found.sessions.size(), 1u);
    EXPECT_EQ(found.sessions[0]["updated_at"], 0);
}

TEST(OpenCodeDiscoveryPartsTest, PathTextIsTidied) {
    // Repeated slashes and "." segments go, ".." stays as written, a trailing slash is dropped,
    // exactly two leading slashes stay while three become one, and input reducing to nothing
    // becomes ".". A byte that is not valid UTF-8 is replaced, not copied.
    EXPECT_EQ(tidy_path_text("/data//x/./opencode/opencode.db"), "/data/x/opencode/opencode.db");
    EXPECT_EQ(tidy_path_text("//data/../x/"), "//data/../x");
    EXPECT_EQ(tidy_path_text("///data"), "/data");
    EXPECT_EQ(tidy_path_text("rel/./x"), "rel/x");
    EXPECT_EQ(tidy_path_text("./"), ".");
    EXPECT_EQ(tidy_path_text("/a\xff"), "/a\xEF\xBF\xBD");
}

TEST(OpenCodeDiscoveryPartsTest, MillisecondsBecomeWholeSecondsRoundedDown) {
    // Division rounds towards negative infinity: -1 and -1000 both give -1, -1001 gives -2; the
    // largest unsigned 64-bit value is divided without overflow.
    EXPECT_EQ(millis_to_seconds(Json(1999)), 1);
    EXPECT_EQ(millis_to_seconds(Json(-1)), -1);
    EXPECT_EQ(millis_to_seconds(Json(-1000)), -1);
    EXPECT_EQ(millis_to_seconds(Json(-1001)), -2);
    EXPECT_EQ(millis_to_seconds(Json(18446744073709551615ull)), 18446744073709551ull);
    // Only integers convert; a float, a numeric string or null gives null.
    EXPECT_EQ(millis_to_seconds(Json(1500.0)), nullptr);
    EXPECT_EQ(millis_to_seconds(Json("1500")), nullptr);
    EXPECT_EQ(millis_to_seconds(Json(nullptr)), nullptr);
}

}  // namespace
}  // namespace mivak
