// Codex's files: where the home and the state database are, and the read-only thread look-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "adapters/codex/codex_home.hpp"
#include "adapters/codex/state_database.hpp"
#include "codex_fixture.hpp"
#include "paths.hpp"

namespace mivak {
namespace {

namespace fs = std::filesystem;
using testing::CodexHome;
using testing::kThreadId;
using testing::ScopedEnv;

// Formats the resolved state database path for comparison. An error becomes "error:" plus its
// owned code. A path that begins with the temporary Codex home has that prefix replaced by "HOME",
// so "<home>/state_5.sqlite" reads as "HOME/state_5.sqlite" wherever the temporary directory lies.
std::string state_path(const CodexHome& codex) {
    auto path = codex_state_db_path();
    if (!path) return "error:" + owned_error_code(path.error());
    std::string text = path->native();
    if (text.starts_with(codex.home())) text = "HOME" + text.substr(codex.home().size());
    return text;
}

// CODEX_HOME wins when it is set and non-empty, after "~" is expanded from HOME and the path is
// normalised. An empty CODEX_HOME falls back to HOME plus "/.codex".
TEST(CodexHomeTest, HomeComesFromCodexHomeElseTheUserHome) {
    // HOME is pinned for the whole test so both inner scopes expand against the same user home;
    // each ScopedEnv restores its variable when its block ends.
    ScopedEnv home("HOME", "/home/someone");
    {
        // An empty value counts as unset, so the home falls back to "/home/someone/.codex".
        ScopedEnv codex("CODEX_HOME", "");
        EXPECT_EQ(codex_home(), "/home/someone/.codex");
    }
    {
        // Traced: "~" becomes "/home/someone", "./" is dropped and the trailing slash removed,
        // giving "/home/someone/elsewhere/codex".
        ScopedEnv codex("CODEX_HOME", "~/elsewhere/./codex/");
        EXPECT_EQ(codex_home(), "/home/someone/elsewhere/codex");
    }
}

// A string sqlite_home in config.toml beats CODEX_SQLITE_HOME, which beats the Codex home. A
// relative config value resolves against the Codex home, not the working directory.
TEST(CodexHomeTest, StateDatabaseFromConfigThenEnvironmentThenHome) {
    // One row: config text written to config.toml when present, the CODEX_SQLITE_HOME value
    // (nullopt unsets it), and the expected output of state_path.
    struct Case {
        std::optional<std::string> config;
        std::optional<std::string> sqlite_home_env;
        std::string expected;
    };
    // A config without sqlite_home leaves the environment in charge. The environment value is
    // trimmed of surrounding whitespace, including U+3000, and a blank value counts as unset. An
    // empty string, false, 0, -0.0, [] and {} in the config behave like an absent key. Other
    // numbers, true, a non-empty array, a date, nan, a missing value and text that is not valid
    // UTF-8 are refused as invalid config.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "HOME/state_5.sqlite"},
        {"", std::nullopt, "HOME/state_5.sqlite"},
        {"model = \"x\"\n", "/srv/state", "/srv/state/state_5.sqlite"},
        {std::nullopt, " \t/srv/state\u3000\n", "/srv/state/state_5.sqlite"},
        {std::nullopt, "   ", "HOME/state_5.sqlite"},
        {std::nullopt, "", "HOME/state_5.sqlite"},
        // Only White_Space is trimmed, not the information separators.
        {std::nullopt, "/srv/state\x1f", "/srv/state\x1f/state_5.sqlite"},
        {"sqlite_home = \"rel/dir\"\n", "/srv/state", "HOME/rel/dir/state_5.sqlite"},
        {"sqlite_home = \"/abs/dir/\"\n", std::nullopt, "/abs/dir/state_5.sqlite"},
        {"sqlite_home = \"\"\n", "/srv/state", "/srv/state/state_5.sqlite"},
        {"sqlite_home = false\n", std::nullopt, "HOME/state_5.sqlite"},
        {"sqlite_home = 0\n", std::nullopt, "HOME/state_5.sqlite"},
        {"sqlite_home = -0.0\n", std::nullopt, "HOME/state_5.sqlite"},
        {"sqlite_home = []\n", std::nullopt, "HOME/state_5.sqlite"},
        {"sqlite_home = {}\n", std::nullopt, "HOME/state_5.sqlite"},
        {"sqlite_home = 5\n", std::nullopt, "error:invalid_codex_config"},
        {"sqlite_home = true\n", std::nullopt, "error:invalid_codex_config"},
        {"sqlite_home = [\"a\"]\n", std::nullopt, "error:invalid_codex_config"},
        {"sqlite_home = 1979-05-27\n", std::nullopt, "error:invalid_codex_config"},
        {"sqlite_home = nan\n", std::nullopt, "error:invalid_codex_config"},
        {"sqlite_home = \n", std::nullopt, "error:invalid_codex_config"},
        {"sqlite_home = \"\xff\"\n", std::nullopt, "error:invalid_codex_config"},
    };
    // Each row gets a fresh CodexHome, so no config file or environment value from one row reaches
    // the next; the streamed config text names a failing row.
    for (const Case& c : cases) {
        CodexHome codex;
        // Without config text no config.toml is written, which the first row expects to resolve
        // the same as an empty file.
        if (c.config) codex.write_config(*c.config);
        // A nullopt value unsets CODEX_SQLITE_HOME for this row; the fixture already unsets it, so
        // this matters only for rows that give a value.
        ScopedEnv env("CODEX_SQLITE_HOME", c.sqlite_home_env);
        EXPECT_EQ(state_path(codex), c.expected) << c.config.value_or("(no config)");
    }
}

// Only a small regular file counts as config. A directory surfaces its own OS error, while a FIFO,
// an oversized file and a link to a device are refused as invalid config. A dangling link counts
// as no config at all.
TEST(CodexHomeTest, ConfigThatIsNotARegularFileOrTooLargeIsRefusedWithoutBlocking) {
    CodexHome codex;
    std::string config = codex.home() + "/config.toml";
    // A directory named config.toml fails at the OS level rather than being classed as bad config.
    fs::create_directory(config);
    EXPECT_EQ(state_path(codex), "error:os_error");  // a directory keeps its own error (EISDIR)
    fs::remove(config);

    // A FIFO with no writer would hold a plain read-only open forever, so this step finishing at
    // all shows the resolver does not wait on it.
    ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);  // nobody writes it: an open would block
    EXPECT_EQ(state_path(codex), "error:invalid_codex_config");
    fs::remove(config);

    // The file is valid TOML but just over one MiB ("# ", 1048576 'x' and a newline), which the
    // resolver refuses for its size.
    codex.write_config("# " + std::string(1024 * 1024, 'x') + "\n");
    EXPECT_EQ(state_path(codex), "error:invalid_codex_config");

    fs::remove(config);
    // The link to /dev/null is followed, and its target is not a regular file, so it is refused
    // even though reading it would give empty text.
    fs::create_symlink("/dev/null", config);
    EXPECT_EQ(state_path(codex), "error:invalid_codex_config");
    fs::remove(config);

    // The link target does not exist, so resolution falls back to the home default as if no config
    // were present.
    fs::create_symlink(codex.home() + "/missing.toml", config);  // a dangling link is no config
    EXPECT_EQ(state_path(codex), "HOME/state_5.sqlite");
}

TEST(StateDatabaseTest, ThreadMustBeAnUnarchivedCliThreadOfTheWorkspace) {
    struct Case {
        std::string insert;
        std::string expected;
    };
    const std::string id = kThreadId;
    // Archived must be a numeric zero: 0, 0.0 and -0.0 pass, while NULL, a blob or 1 fail. Source
    // must be the text 'cli', and a blob there is refused. A cwd that names the workspace after
    // normalising "./" matches. Another path, a relative path or NULL reports a changed identity,
    // and stored text that is not UTF-8 gives invalid_utf8.
    const Case cases[] = {
        {"", "recipient_not_in_codex_state"},
        {"('" + id + "', '%ws', 0, 'cli')", "ok"},
        {"('" + id + "', '%ws/./', 0.0, 'cli')", "ok"},
        {"('" + id + "', '%ws', -0.0, 'cli')", "ok"},
        {"('" + id + "', '%ws', NULL, 'cli')", "recipient_is_not_an_unarchived_codex_cli_session"},
        {"('" + id + "', '%ws', X'30', 'cli')", "recipient_is_not_an_unarchived_codex_cli_session"},
        {"('" + id + "', '%ws', 1, 'cli')", "recipient_is_not_an_unarchived_codex_cli_session"},
        {"('" + id + "', '%ws', 0, 'vscode')", "recipient_is_not_an_unarchived_codex_cli_session"},
        {"('" + id + "', '%ws', 0, X'636c69')", "recipient_is_not_an_unarchived_codex_cli_session"},
        {"('" + id + "', '/elsewhere', 0, 'cli')", "recipient_identity_changed"},
        {"('" + id + "', 'relative/ws', 0, 'cli')", "recipient_identity_changed"},
        {"('" + id + "', NULL, 0, 'cli')", "recipient_identity_changed"},
        {"('" + id + "', CAST(X'2fff' AS TEXT), 0, 'cli')", "invalid_utf8"},
    };
    for (const Case& c : cases) {
        CodexHome codex;
        // An empty insert still has the fixture create the database and an empty threads table, so
        // the first row tests a missing row, not a missing database.
        codex.state(c.insert.empty() ? "" : "INSERT INTO threads VALUES " + c.insert + ";");
        auto evidence = check_codex_state_thread(codex.address(), codex.db_path());
        // Success prints "ok" so success and error codes share one expectation column.
        EXPECT_EQ(evidence ? "ok" : owned_error_code(evidence.error()), c.expected) << c.insert;
    }
}

// The evidence keeps a fixed key order. Its workspace is the cwd as stored, trailing slash
// included, and metadata_source is the database path passed in.
TEST(StateDatabaseTest, EvidenceAndIdentityOfTheRow) {
    CodexHome codex;
    codex.state("INSERT INTO threads VALUES ('" + std::string(kThreadId) + "', '%ws/', 0, 'cli');");
    auto evidence = check_codex_state_thread(codex.address(), codex.db_path());
    ASSERT_TRUE(evidence) << debug_form(evidence.error());
    // Both sides are dumped from ordered JSON, so key order is part of the expectation.
    EXPECT_EQ(evidence->dump(), nlohmann::ordered_json({{"harness", "codex"},
                                                        {"session_id", kThreadId},
                                                        {"workspace", codex.workspace() + "/"},
                                                        {"metadata_source", codex.db_path()},
                                                        {"transport", "codex_cli_queue"},
                                                        {"runtime_status", "unknown"}})
                                    .dump());

    // The id is compared as stored: another spelling of the same UUID, or an integer, differs.
    CodexHome other;
    // The fixture creates the usual table first, hence the DROP. With INTEGER affinity, 7 is
    // stored as an integer and does not match the text id "7" of the address.
    other.state("DROP TABLE threads; CREATE TABLE threads (id INTEGER, cwd, archived, source);"
                "INSERT INTO threads VALUES (7, '%ws', 0, 'cli');");
    NativeAddress address = other.address("7");
    auto integer_id = check_codex_state_thread(address, other.db_path());
    ASSERT_FALSE(integer_id);
    EXPECT_EQ(error_code(integer_id.error()), "recipient_identity_changed");
}

// Failures of the database itself map to client_database codes. A missing file is unavailable and
// must stay uncreated, a file that is not SQLite is corrupt, and a database lacking the threads
// table is unavailable.
TEST(StateDatabaseTest, DatabaseFailuresAreReportedAsTheClientsDatabase) {
    CodexHome codex;
    auto missing = check_codex_state_thread(codex.address(), codex.db_path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(error_code(missing.error()), "client_database_unavailable");
    // A default sqlite3_open would create the file, so its absence shows the check opened it
    // without creating it.
    EXPECT_FALSE(fs::exists(codex.db_path()));  // never created

    // 4096 bytes of 'j' carry no SQLite header, so the file exists but reads as corrupt.
    std::ofstream(codex.db_path()) << std::string(4096, 'j');
    auto junk = check_codex_state_thread(codex.address(), codex.db_path());
    ASSERT_FALSE(junk);
    EXPECT_EQ(error_code(junk.error()), "client_database_corrupt");

    // The junk file must go first, or the fixture's statements would fail on it and throw.
    fs::remove(codex.db_path());
    // The fixture creates threads before running this SQL, hence the DROP to leave only an
    // unrelated table.
    codex.state("DROP TABLE threads; CREATE TABLE other (x);");
    auto no_table = check_codex_state_thread(codex.address(), codex.db_path());
    ASSERT_FALSE(no_table);
    EXPECT_EQ(error_code(no_table.error()), "client_database_unavailable");

    // A non-database code such as invalid_utf8 passes through client_database_error unchanged.
    EXPECT_EQ(error_code(client_database_error(CodedError::code("invalid_utf8"))), "invalid_utf8");
}

// NULL becomes null, integer and real become numbers, and text becomes a string. A blob and an
// infinite real both become null, and an index past the last column is a Db error.
TEST(StateDatabaseTest, ColumnTextReadsEveryStorageClass) {
    CodexHome codex;
    // 1e999 is beyond the double range, so SQLite stores infinity, which JSON cannot hold.
    codex.state("CREATE TABLE v (a, b, c, d, e, f); INSERT INTO v VALUES (NULL, 3, 2.5, 'text', X'00ff', 1e999);");
    auto connection = open_codex_state_database(codex.db_path());
    ASSERT_TRUE(connection);
    auto statement = SqliteStatement::prepare(*connection, "SELECT * FROM v");
    ASSERT_TRUE(statement);
    // The dereferenced step result is true when a row is available.
    ASSERT_TRUE(*statement->step());
    std::vector<std::string> values;
    for (int index = 0; index < 6; ++index) values.push_back(column_text(*statement, index)->dump());
    EXPECT_EQ(values, (std::vector<std::string>{"null", "3", "2.5", "\"text\"", "null", "null"}));
    // The table has six columns, indexed 0 to 5, so index 6 is out of range.
    auto beyond = column_text(*statement, 6);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().kind(), CodedError::Kind::Db);
}

// The callable from recheck_codex_store resolves the store again from the current config on every
// call and compares it with the bound file. It gives an empty success while nothing changed,
// file_not_found when the resolved file is missing, codex_store_changed for a different file, and
// the thread's error once the row is archived.
TEST(StateDatabaseTest, ReceiverRecheckFollowsTheBoundDatabase) {
    CodexHome codex;
    codex.cli_thread();
    // fs::canonical needs the file to exist, which cli_thread ensured by creating the database.
    fs::path bound = fs::canonical(codex.db_path());
    auto check = recheck_codex_store(bound, codex.address());
    auto answer = check();
    ASSERT_TRUE(answer) << debug_form(answer.error());
    EXPECT_FALSE(answer->has_value());

    // A relative sqlite_home resolves against the Codex home, so "moved" names this directory.
    fs::create_directory(codex.home() + "/moved");
    codex.write_config("sqlite_home = \"moved\"\n");
    auto gone = check();
    ASSERT_FALSE(gone);
    EXPECT_EQ(error_code(gone.error()), "file_not_found");

    // A byte copy holds the same row but is not the bound file, so it is reported as a changed
    // store.
    fs::copy_file(codex.db_path(), codex.home() + "/moved/state_5.sqlite");
    auto changed = check();
    ASSERT_FALSE(changed);
    EXPECT_EQ(error_code(changed.error()), "codex_store_changed");

    // An empty config resolves to the bound file again, so the next failure comes from the row
    // itself.
    codex.write_config("");
    codex.state("UPDATE threads SET archived = 1;");
    auto archived = check();
    ASSERT_FALSE(archived);
    EXPECT_EQ(error_code(archived.error()), "recipient_is_not_an_unarchived_codex_cli_session");
}

}  // namespace
}  // namespace mivak
