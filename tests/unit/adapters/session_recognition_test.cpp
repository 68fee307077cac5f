/*
 * Unit tests for recognising the Claude Code session that runs the current command. The fixture
 * builds a fake /proc tree and a sessions directory under a temporary root, and serves the
 * environment from a map, so recognize_claude_session sees nothing but fixture data. Recognition
 * checks the environment variables first. It then walks the parent chain from a start pid up to
 * CLAUDE_PID, refusing other agent clients found in between. Finally it reads the session JSON
 * named by that pid and checks it against the environment and the process's start time. A failure
 * is a reason string; success fills session with the id and an optional workspace.
 */
#include "adapters/claude/session_recognition.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace mivak {
namespace {

namespace fs = std::filesystem;

const char* kSession = "0b9c7a52-4c1e-4f4e-9a55-2f8b7b9d1e10";

// A process table and a sessions directory laid out under a temporary directory, with the
// environment given as a map.
class RecognitionTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "mivak-claude-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(proc() / "self");
        fs::create_directories(sessions());
        // Claude Code (100) runs a shell (200), which runs this program (300).
        add_process(100, 1, "claude", "claude", "12345");
        add_process(200, 100, "sh", "dash");
        add_process(300, 200, "mivak", "mivak");
        // The environment and the session file both name pid 100 with start time 12345, which
        // matches the stat written for process 100, so the default fixture is recognised.
        env_ = {{"CLAUDE_CODE_SESSION_ID", kSession}, {"CLAUDE_PID", "100"}};
        write_session(100, R"({"sessionId":")" + std::string(kSession) +
                               R"(","pid":100,"procStart":"12345","cwd":"/work/repo","extra":[1]})");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path proc() const { return root_ / "proc"; }
    fs::path sessions() const { return root_ / "sessions"; }

    // Writes the pid, the parenthesised command name, a state letter and the parent pid, then
    // zeros for fields 5 to 21. This puts start_time in field 22, where /proc stat keeps the
    // process start time.
    void add_process(std::int64_t pid, std::int64_t parent, const std::string& comm, const std::string& exe,
                     const std::string& start_time = "777") {
        fs::path dir = proc() / std::to_string(pid);
        fs::create_directories(dir);
        std::ofstream stat(dir / "stat");
        stat << pid << " (" << comm << ") S " << parent;
        for (int field = 5; field <= 21; ++field) stat << " 0";
        stat << " " << start_time << " 0 0\n";
        // An empty exe leaves the process with no exe link, and the ancestry walk reports such a
        // process as process_ancestry_unavailable.
        if (!exe.empty()) fs::create_symlink("/usr/bin/" + exe, dir / "exe");
    }

    void write_session(std::int64_t pid, const std::string& text) {
        // The write is binary and truncating, so each case replaces the file with exactly the
        // bytes it gives.
        std::ofstream(sessions() / (std::to_string(pid) + ".json"), std::ios::binary | std::ios::trunc) << text;
    }

    ClaudeRecognition recognize(std::int64_t start = 300) {
        // env_ is read when the lookup is called, so a test can reassign env_ between calls.
        EnvReader env = [this](const char* name) -> std::optional<std::string> {
            auto found = env_.find(name);
            if (found == env_.end()) return std::nullopt;
            return found->second;
        };
        return recognize_claude_session(env, proc(), sessions(), start);
    }

    std::string reason(std::int64_t start = 300) {
        auto outcome = recognize(start);
        // An outcome becomes "recognised" or its reason, so case tables can compare strings.
        return outcome.session ? "recognised" : outcome.reason;
    }

    fs::path root_;
    std::map<std::string, std::string> env_;
};

TEST_F(RecognitionTest, RecognisesTheSessionThatRunsTheCommandThroughAShell) {
    auto outcome = recognize();
    ASSERT_TRUE(outcome.session) << outcome.reason;
    EXPECT_EQ(outcome.session->session_id, kSession);
    EXPECT_EQ(outcome.session->workspace, "/work/repo");
    // On success the reason is empty.
    EXPECT_EQ(outcome.reason, "");
    // Claude Code starting the command directly is recognised too.
    EXPECT_EQ(reason(200), "recognised");
}

TEST_F(RecognitionTest, EnvironmentChecksComeFirstInOrder) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* reason;
    };
    const std::string upper = "0B9C7A52-4C1E-4F4E-9A55-2F8B7B9D1E10";
    // An empty variable counts as absent. The session id must be lowercase and unbraced, and the
    // pid plain digits. A digit string too large for a pid passes the format check and fails later
    // as claude_process_unavailable, the same result as a pid with no process. A non-empty
    // CODEX_THREAD_ID stops recognition, but an empty one is ignored.
    const Case cases[] = {
        {{}, "claude_session_variables_absent"},
        {{{"CLAUDE_CODE_SESSION_ID", kSession}, {"CLAUDE_PID", ""}}, "claude_session_variables_absent"},
        {{{"CLAUDE_CODE_SESSION_ID", ""}, {"CLAUDE_PID", "100"}}, "claude_session_variables_absent"},
        {{{"CLAUDE_CODE_SESSION_ID", upper}, {"CLAUDE_PID", "100"}}, "claude_session_variables_invalid"},
        {{{"CLAUDE_CODE_SESSION_ID", "{" + std::string(kSession) + "}"}, {"CLAUDE_PID", "100"}},
         "claude_session_variables_invalid"},
        {{{"CLAUDE_CODE_SESSION_ID", kSession}, {"CLAUDE_PID", "12a"}}, "claude_session_variables_invalid"},
        {{{"CLAUDE_CODE_SESSION_ID", kSession}, {"CLAUDE_PID", "-100"}}, "claude_session_variables_invalid"},
        // Under Codex nothing further is read, even with a process table that would match.
        {{{"CLAUDE_CODE_SESSION_ID", kSession}, {"CLAUDE_PID", "100"}, {"CODEX_THREAD_ID", "t"}},
         "codex_thread_id_present"},
        {{{"CLAUDE_CODE_SESSION_ID", kSession}, {"CLAUDE_PID", "100"}, {"CODEX_THREAD_ID", ""}}, "recognised"},
        {{{"CLAUDE_CODE_SESSION_ID", kSession}, {"CLAUDE_PID", "99999999999999999999"}},
         "claude_process_unavailable"},
        {{{"CLAUDE_CODE_SESSION_ID", kSession}, {"CLAUDE_PID", "4242"}}, "claude_process_unavailable"},
        // Leading zeros vanish: 0100 is pid 100.
        {{{"CLAUDE_CODE_SESSION_ID", kSession}, {"CLAUDE_PID", "0100"}}, "recognised"},
    };
    for (const Case& c : cases) {
        env_ = c.env;
        EXPECT_EQ(reason(), c.reason) << ::testing::PrintToString(c.env);
    }
}

TEST_F(RecognitionTest, SessionFileMustAgreeWithEnvironmentAndProcessTable) {
    const std::string id = kSession;
    struct Case {
        std::string file;
        const char* reason;
    };
    // Bytes that do not parse give claude_session_metadata_unavailable. A parsed value that is not
    // an object, or that lacks or misstates a field, gives claude_session_metadata_mismatch. pid
    // must be a JSON number. procStart may be the string "12345" or the integer 12345, but not
    // 12345.0.
    const Case cases[] = {
        {"not json", "claude_session_metadata_unavailable"},
        {"{\"sessionId\":\"\xff\"}", "claude_session_metadata_unavailable"},
        {"[1,2]", "claude_session_metadata_mismatch"},
        {R"({"sessionId":")" + id + R"(","pid":100})", "claude_session_metadata_mismatch"},
        {R"({"sessionId":")" + id + R"(","pid":100,"procStart":"12346"})", "claude_session_metadata_mismatch"},
        {R"({"sessionId":")" + id + R"(","pid":"100","procStart":"12345"})", "claude_session_metadata_mismatch"},
        {R"({"sessionId":")" + id + R"(","pid":101,"procStart":"12345"})", "claude_session_metadata_mismatch"},
        {R"({"sessionId":"0b9c7a52-4c1e-4f4e-9a55-2f8b7b9d1e11","pid":100,"procStart":"12345"})",
         "claude_session_metadata_mismatch"},
        {R"({"sessionId":")" + id + R"(","pid":100,"procStart":12345.0})", "claude_session_metadata_mismatch"},
        {R"({"sessionId":")" + id + R"(","pid":100,"procStart":12345})", "recognised"},
    };
    for (const Case& c : cases) {
        // Each case overwrites the file for pid 100, the pid named by CLAUDE_PID.
        write_session(100, c.file);
        EXPECT_EQ(reason(), c.reason) << c.file;
    }
    // A missing file is reported like unparseable JSON.
    fs::remove(sessions() / "100.json");
    EXPECT_EQ(reason(), "claude_session_metadata_unavailable");
}

TEST_F(RecognitionTest, SessionWithoutWorkspaceIsRecognised) {
    // A cwd that is not a string leaves the workspace empty instead of failing recognition.
    write_session(100, R"({"sessionId":")" + std::string(kSession) + R"(","pid":100,"procStart":"12345","cwd":7})");
    auto outcome = recognize();
    ASSERT_TRUE(outcome.session);
    EXPECT_FALSE(outcome.session->workspace);
}

TEST_F(RecognitionTest, AnotherAgentClientInBetweenIsANestedClient) {
    // Process 210, named codex, sits between mivak and Claude Code, so the walk stops with
    // nested_client_process.
    add_process(210, 100, "codex", "node");
    add_process(211, 210, "bash", "bash");
    add_process(310, 211, "mivak", "mivak");
    EXPECT_EQ(reason(310), "nested_client_process");
    // The executable's name counts as well as the command name.
    add_process(220, 100, "node", "opencode-x64");
    add_process(320, 220, "mivak", "mivak");
    EXPECT_EQ(reason(320), "nested_client_process");
    // Names are compared case-sensitively as prefixes.
    add_process(230, 100, "Claude", "Codex");
    add_process(330, 230, "mivak", "mivak");
    EXPECT_EQ(reason(330), "recognised");
    // The start process itself is never judged by its name.
    add_process(340, 100, "claude-helper", "claude");
    EXPECT_EQ(reason(340), "recognised");
}

TEST_F(RecognitionTest, ClaudeProcessThatIsNoAncestor) {
    // The chain from 400 reaches init (pid 1, parent 0) without passing pid 100.
    add_process(400, 1, "mivak", "mivak");
    add_process(1, 0, "init", "init");
    EXPECT_EQ(reason(400), "claude_pid_not_an_ancestor");
    // A chain longer than 64 processes ends the walk.
    for (int pid = 1000; pid < 1070; ++pid) add_process(pid, pid == 1069 ? 100 : pid + 1, "sh", "dash");
    add_process(2000, 1000, "mivak", "mivak");
    EXPECT_EQ(reason(2000), "claude_pid_not_an_ancestor");
    add_process(3000, 1006, "mivak", "mivak");  // exactly 64 processes in between
    EXPECT_EQ(reason(3000), "recognised");
}

TEST_F(RecognitionTest, UninspectableAncestryIsReported) {
    add_process(250, 100, "sh", "");  // no exe link
    add_process(350, 250, "mivak", "mivak");
    EXPECT_EQ(reason(350), "process_ancestry_unavailable");
    // Process 260 has no stat file, so the walk cannot read the parent of 360.
    add_process(360, 260, "mivak", "mivak");  // parent 260 has no stat
    EXPECT_EQ(reason(360), "process_ancestry_unavailable");
    // Process 999 does not exist at all, and a missing start process is reported the same way.
    EXPECT_EQ(reason(999), "process_ancestry_unavailable");
}

// HOME points at a temporary directory, so the reader looks in HOME/.claude/sessions/<pid>.json.
// File 43 is truncated JSON and file 44 holds bytes the reader rejects as invalid_utf8.
// read_claude_session_file takes the name as text.
TEST(ClaudeSessionFileTest, ReadsFromTheHomeDirectory) {
    std::string pattern = (fs::temp_directory_path() / "mivak-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path home = pattern;
    const char* old_home = std::getenv("HOME");
    // The value is copied because setenv may overwrite the storage that getenv returned.
    std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.c_str(), 1);
    fs::create_directories(home / ".claude/sessions");
    std::ofstream(home / ".claude/sessions/42.json") << R"({"cwd":"/x"})";
    std::ofstream(home / ".claude/sessions/43.json") << "{";
    std::ofstream(home / ".claude/sessions/44.json") << "\"\xc3\x28\"";
    auto value = claude_session_file_reader(42);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ((*value)["cwd"], "/x");
    EXPECT_EQ(error_code(claude_session_file_reader(43).error()), "invalid_json");
    EXPECT_EQ(error_code(claude_session_file_reader(44).error()), "invalid_utf8");
    EXPECT_EQ(error_code(read_claude_session_file("45").error()), "file_not_found");
    if (old_home) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
    fs::remove_all(home);
}

}  // namespace
}  // namespace mivak
