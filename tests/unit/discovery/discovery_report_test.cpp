/*
 * Checks how discovery_report orders, filters and wraps session objects, how
 * session_identity_from_json validates an id and a workspace, and how discovery_exit_status turns
 * the sources list into an exit code. Sessions are JSON objects with a harness, an optional
 * workspace and a session_id. The report keeps the sources as given and adds a fixed scope
 * sentence. Workspace filtering compares normalised absolute paths but leaves symbolic links
 * unresolved, while sorting uses the strings as reported.
 */
#include "discovery/discovery_report.hpp"
#include "discovery/local_discovery.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

namespace mivak {
namespace {

// A null workspace leaves the key out entirely, which is the case the sorting and filtering tests
// need.
Json session(const char* harness, const char* workspace, const char* id) {
    Json object = Json::object();
    object["harness"] = harness;
    if (workspace) object["workspace"] = workspace;
    object["session_id"] = id;
    return object;
}

TEST(DiscoveryReportTest, SortsByHarnessWorkspaceAndSessionKeepingTies) {
    Json tie_first = session("codex", "/w", "a");
    tie_first["n"] = 1;
    Json tie_second = session("codex", "/w", "a");
    tie_second["n"] = 2;
    // Two sessions share harness, workspace and id and differ only in n. The sort must keep them
    // in input order, so n 1 stays before n 2.
    std::vector<Json> sessions = {session("opencode", "/a", "z"), tie_first, session("codex", "/w", "0"),
                                  session("codex", nullptr, "x"), tie_second, session("claude", "/w", "b")};
    Json source = {{"harness", "claude"}, {"status", "ok"}};
    Json report = discovery_report(sessions, {source}, std::nullopt);
    std::vector<std::string> order;
    for (const Json& s : report["sessions"]) order.push_back(s.dump());
    EXPECT_EQ(report["sessions"][0]["harness"], "claude");
    EXPECT_FALSE(report["sessions"][1].contains("workspace"));  // an absent workspace sorts first
    EXPECT_EQ(report["sessions"][2]["session_id"], "0");
    EXPECT_EQ(report["sessions"][3]["n"], 1);
    EXPECT_EQ(report["sessions"][4]["n"], 2);
    EXPECT_EQ(report["sessions"][5]["harness"], "opencode");
    EXPECT_EQ(report["sources"], Json::array({source}));
    EXPECT_EQ(report["scope"],
              "Current local client environment and the listed endpoints only. Unavailable sources do not prove "
              "there are no sessions.");
    std::vector<std::string> keys;
    for (auto& item : report.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"sessions", "sources", "scope"}));
}

TEST(DiscoveryReportTest, WorkspaceFilterComparesNormalisedPaths) {
    // The trailing slash and the /./ segment both normalise to /work/repo and match. /work/other,
    // the missing workspace and the relative work/repo do not match.
    std::vector<Json> sessions = {session("claude", "/work/repo/", "a"), session("claude", "/work/./repo", "b"),
                                  session("claude", "/work/other", "c"), session("claude", nullptr, "d"),
                                  session("claude", "work/repo", "e")};
    Json report = discovery_report(sessions, {}, std::string("/work/repo"));
    ASSERT_EQ(report["sessions"].size(), 2u);
    // Sorted by the workspace as reported, not as normalised.
    EXPECT_EQ(report["sessions"][0]["session_id"], "b");
    EXPECT_EQ(report["sessions"][1]["session_id"], "a");
    // With no sessions the report still holds an empty sessions array rather than leaving the key
    // out.
    EXPECT_EQ(discovery_report({}, {}, std::nullopt)["sessions"], Json::array());
}

TEST(DiscoveryReportTest, ALinkedWorkspaceIsAnotherWorkspace) {
    std::string pattern = (std::filesystem::temp_directory_path() / "mivak-report-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The temporary directory is made canonical first, so the only link involved is repo-link.
    std::filesystem::path dir = std::filesystem::canonical(pattern);
    std::filesystem::create_directory(dir / "repo");
    std::filesystem::create_directory_symlink(dir / "repo", dir / "repo-link");
    std::vector<Json> sessions = {session("opencode", (dir / "repo-link").c_str(), "a"),
                                  session("opencode", (dir / "repo").c_str(), "b")};
    // Filtering on repo drops the session reported under repo-link even though both name the same
    // directory. discovery_workspace_text strips a trailing /. without following the link.
    Json report = discovery_report(sessions, {}, discovery_workspace_text((dir / "repo").string()));
    ASSERT_EQ(report["sessions"].size(), 1u);
    EXPECT_EQ(report["sessions"][0]["session_id"], "b");
    EXPECT_EQ(discovery_workspace_text((dir / "repo-link/.").string()), (dir / "repo-link").string());
    std::filesystem::remove_all(dir);
}

TEST(SessionIdentityTest, CanonicalIdAndAbsoluteWorkspace) {
    Json braced = "{0B9C7A52-4C1E-4F4E-9A55-2F8B7B9D1E10}";
    Json workspace = "/w/x/../y";
    // The braced uppercase id comes back lowercase without braces. The workspace must be a
    // non-empty absolute string but is otherwise kept as given, and a null pointer, a non-string
    // or a non-UUID id fails.
    auto identity = session_identity_from_json(&braced, &workspace);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->session_id, "0b9c7a52-4c1e-4f4e-9a55-2f8b7b9d1e10");
    EXPECT_EQ(identity->workspace, "/w/x/../y");  // taken unchanged
    Json relative = "w";
    Json empty = "";
    Json number = 7;
    Json not_uuid = "abc";
    EXPECT_FALSE(session_identity_from_json(&braced, &relative));
    EXPECT_FALSE(session_identity_from_json(&braced, &empty));
    EXPECT_FALSE(session_identity_from_json(&braced, nullptr));
    EXPECT_FALSE(session_identity_from_json(&number, &workspace));
    EXPECT_FALSE(session_identity_from_json(&not_uuid, &workspace));
    EXPECT_FALSE(session_identity_from_json(nullptr, &workspace));
}

}  // namespace
}  // namespace mivak

namespace mivak {
namespace {

TEST(DiscoveryExitStatusTest, TwoOnlyWhenNoSourceIsAvailable) {
    Json unavailable = {{"status", "unavailable"}};
    Json partial = {{"status", "partial"}};
    struct Case {
        Json sources;
        int status;
    };
    // Exit status 2 follows when the sources are not an array, are empty, or are all unavailable.
    // One partial source, or a source with no status at all, gives 0.
    const Case cases[] = {
        {Json::array(), 2},
        {Json::array({unavailable, unavailable}), 2},
        {Json::array({unavailable, partial}), 0},
        {Json::array({Json{{"harness", "codex"}}}), 0},
        {Json("not an array"), 2},
    };
    for (const Case& c : cases) {
        Json report = {{"sessions", Json::array()}, {"sources", c.sources}};
        EXPECT_EQ(discovery_exit_status(report), c.status) << c.sources.dump();
    }
}

}  // namespace
}  // namespace mivak
