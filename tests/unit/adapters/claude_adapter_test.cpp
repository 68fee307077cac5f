/*
 * Tests the claude harness adapter: the order in which address validation reports errors, the
 * exact notice line written for a message, and session discovery. Discovery joins listing records
 * with per-pid session files served by the fixture's reader() from its files map, and a record
 * only counts when its file and socket agree with it. Each discovery test fills files before
 * calling discover_claude_sessions, which reports confirmed sessions plus one source entry with a
 * status and a count of rejected records.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "adapters/claude/discovery.hpp"
#include "adapters/claude/notice.hpp"
#include "adapters/delivery.hpp"

namespace mivak {
namespace {

namespace fs = std::filesystem;

const char* kSession = "0b9c7a52-4c1e-4f4e-9a55-2f8b7b9d1e10";
const char* kOther = "7d3f5e20-8a61-4c2b-b1e9-3f0c2d4a5b6c";

TEST(ClaudeAddressTest, ValidationOrder) {
    const HarnessAdapter& claude = harness_adapter(HarnessKind::claude);
    auto workspace = fs::temp_directory_path().string();
    auto code = [&](const std::string& id, const std::string& dir, std::optional<std::string> socket,
                    std::optional<std::string> url) {
        auto address = claude.validate_address(id, dir, socket, url);
        return address.ok() ? std::string("ok") : std::string(error_code(address.error()));
    };
    // An id that is not a UUID is reported first, even though a socket and a url are also given.
    EXPECT_EQ(code("nope", workspace, "/s", "http://x"), "invalid_uuid");
    // The url check runs before the workspace check, so the missing directory is not what gets
    // reported here.
    EXPECT_EQ(code(kSession, "/does/not/exist", std::nullopt, "http://127.0.0.1:1"), "url_is_only_for_opencode");
    // With no url given, the missing workspace is reported before the socket is refused.
    EXPECT_EQ(code(kSession, "/does/not/exist", "/s", std::nullopt), "file_not_found");
    EXPECT_EQ(code(kSession, workspace, "/s", std::nullopt), "claude_socket_is_discovered_from_live_identity");
    // A "urn:uuid:" prefix is accepted and stripped, and the workspace comes back in canonical
    // form.
    auto address = claude.validate_address(std::string(kSession).insert(0, "urn:uuid:"), workspace, std::nullopt,
                                           std::nullopt);
    ASSERT_TRUE(address.ok());
    EXPECT_EQ(address->session_id, kSession);
    EXPECT_EQ(address->workspace, fs::canonical(workspace).string());
    EXPECT_FALSE(address->socket);
    EXPECT_FALSE(address->url);
}

TEST(ClaudeNoticeTest, LineIsTheExactObjectAndOneNewline) {
    Row row;
    row.id = "6f1e3c1a-0000-4000-8000-000000000001";
    row.sender = "alice";
    row.body = "secret body";
    NativeAddress address{kSession, "/w", std::nullopt, std::nullopt};
    // The quote and the newline in the notice text must appear JSON-escaped in the content field,
    // while the row's body is left out altogether.
    std::string line = claude_notice_line(address, row, "notice \"text\"\nline");
    EXPECT_EQ(line, std::string(R"({"type":"user","session_id":")") + kSession +
                        R"(","uuid":"6f1e3c1a-0000-4000-8000-000000000001",)"
                        R"("msg_id":"6f1e3c1a-0000-4000-8000-000000000001","from":"mivak:alice","priority":"next",)"
                        R"("message":{"role":"user","content":"notice \"text\"\nline"}})"
                        "\n");
    EXPECT_EQ(line.find("secret"), std::string::npos);
}

// A directory holding one listening Unix socket owned by the test's user.
class ClaudeDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "mivak-disc-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        socket_path_ = (dir_ / "s.sock").string();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte fewer than sun_path holds, so the zero-initialised address
        // always ends in a terminating zero.
        socket_path_.copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    void TearDown() override {
        ::close(fd_);
        fs::remove_all(dir_);
    }

    static Json record(const std::string& id, const std::string& cwd, Json pid) {
        return Json{{"sessionId", id}, {"cwd", cwd}, {"pid", pid}};
    }
    Json session_file(const std::string& id, const std::string& cwd) const {
        return Json{{"sessionId", id}, {"cwd", cwd}, {"messagingSocketPath", socket_path_}};
    }

    SessionFileReader reader() const {
        // Captures this rather than a copy of files, so entries added after reader() is built are
        // still found.
        return [this](std::int64_t pid) -> Result<Json> {
            auto found = files.find(pid);
            // A pid with no entry behaves like an unreadable session file, failing with ENOENT.
            if (found == files.end()) return CodedError::io(ENOENT);
            return found->second;
        };
    }

    fs::path dir_;
    std::string socket_path_;
    int fd_ = -1;
    std::map<std::int64_t, Json> files;
};

TEST_F(ClaudeDiscoveryTest, ConfirmedRecordsAreListedAndOthersCounted) {
    std::string upper = "{7D3F5E20-8A61-4C2B-B1E9-3F0C2D4A5B6C}";
    files[10] = session_file(kSession, "/w/a");
    files[11] = session_file(kOther, "/w/b");
    // The trailing slash makes this cwd differ from the listed "/w/b", so the record for pid 12 is
    // rejected.
    files[12] = session_file(kOther, "/w/b/");  // cwd not the same text as listed
    // Names a socket that does not exist, so the record for pid 13 is rejected even though its cwd
    // matches.
    files[13] = Json{{"sessionId", kOther}, {"cwd", "/w/b"}, {"messagingSocketPath", (dir_ / "none").string()}};
    std::vector<Json> listing = {
        record(kSession, "/w/a", 10),
        record(upper, "/w/b", 11),
        Json("not an object"),
        record("not-a-uuid", "/w/c", 10),
        record("11111111-2222-4333-8444-555555555555", "/w/b", 12),
        record("11111111-2222-4333-8444-666666666666", "/w/b", 13),
        record("11111111-2222-4333-8444-777777777777", "/w/b", 14),
        record("11111111-2222-4333-8444-888888888888", "relative", 10),
        record("11111111-2222-4333-8444-999999999999", "/w", 0),
        record("11111111-2222-4333-8444-aaaaaaaaaaaa", "/w", 1.5),
    };
    // The sessionIds are set to match the listing, so pids 12 and 13 fail only on cwd or socket.
    files[12]["sessionId"] = "11111111-2222-4333-8444-555555555555";
    files[13]["sessionId"] = "11111111-2222-4333-8444-666666666666";
    auto found = discover_claude_sessions(listing, reader());
    // Only the first two records are confirmed, so rejected is 8: the non-object, the bad UUID,
    // pids 12, 13 and 14, the relative cwd, pid 0 and pid 1.5.
    ASSERT_EQ(found.sessions.size(), 2u);
    EXPECT_EQ(found.sessions[0].dump(), std::string(R"({"harness":"claude","session_id":")") + kSession +
                                            R"(","workspace":"/w/a","runtime_status":"running",)"
                                            R"("source":"claude_agents","pid":10})");
    // The braced upper-case id is reported in the lower-case form of kOther.
    EXPECT_EQ(found.sessions[1]["session_id"], kOther);
    ASSERT_EQ(found.sources.size(), 1u);
    EXPECT_EQ(found.sources[0].dump(), R"({"harness":"claude","source":"claude_agents","status":"partial",)"
                                       R"("rejected":8,"detail":"Some live records could not be verified; run )"
                                       R"(discovery again to refresh."})");
}

TEST_F(ClaudeDiscoveryTest, DuplicateSessionsAreBothRejected) {
    files[10] = session_file(kSession, "/w/a");
    files[11] = session_file(kSession, "/w/a");
    std::string upper = "0B9C7A52-4C1E-4F4E-9A55-2F8B7B9D1E10";
    // Upper and lower case name the same session, so the duplicate is detected and both records
    // are rejected, giving a count of 2.
    auto found = discover_claude_sessions(std::vector<Json>{record(kSession, "/w/a", 10), record(upper, "/w/a", 11)},
                                          reader());
    EXPECT_TRUE(found.sessions.empty());
    EXPECT_EQ(found.sources[0]["status"], "partial");
    EXPECT_EQ(found.sources[0]["rejected"], 2);
}

TEST_F(ClaudeDiscoveryTest, ListingFailureMakesTheSourceUnavailable) {
    // A failed listing makes the source unavailable, with the error code carried as its detail.
    auto found = discover_claude_sessions(CodedError::code("command_timed_out"), reader());
    EXPECT_TRUE(found.sessions.empty());
    EXPECT_EQ(found.sources[0].dump(),
              R"({"harness":"claude","source":"claude_agents","status":"unavailable","detail":"command_timed_out"})");
    auto empty = discover_claude_sessions(std::vector<Json>{}, reader());
    // An empty listing is ok, and the source entry then has neither a rejected count nor a detail.
    EXPECT_EQ(empty.sources[0].dump(), R"({"harness":"claude","source":"claude_agents","status":"ok"})");
}

}  // namespace
}  // namespace mivak
