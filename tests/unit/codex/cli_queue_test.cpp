// Delivery through `codex queue`, against the fake `codex` of tests/fakes: the command line, the
// receipt and the submission state of every way the run can end.
#include "adapters/codex/cli_queue.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "../os/os_test_support.hpp"
#include "codex_fixture.hpp"
#include "os/unix/proc_fields.hpp"

namespace mivak {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CodexHome;
using testing::kThreadId;
using testing::ScopedEnv;

// The queue id in the canonical hyphenated form that a confirmed receipt is expected to carry.
constexpr const char* kQueueId = "0b9c1c6e-52f4-4f7e-9a52-4d7a3e1f2a10";

// Walks up three directories from this file (codex, unit, tests) and appends "fakes", giving
// tests/fakes next to tests/unit.
std::string fakes_dir() { return (fs::path(__FILE__).parent_path().parent_path().parent_path() / "fakes").native(); }

// A state check that always reports no reason to skip, so delivery goes ahead.
NotificationStateCheck go_on() {
    return [] { return Result<std::optional<SkipReason>>(std::optional<SkipReason>()); };
}

// A Codex home with one CLI thread, the fake `codex` first on PATH and its command lines logged.
class CliQueueTest : public ::testing::Test {
protected:
    // codex_ is declared first and so is constructed before the environment members, which is what
    // makes codex_.home() usable in their initialisers.
    CliQueueTest()
        : path_("PATH", fakes_dir() + ":" + std::getenv("PATH")),
          log_env_("FAKE_CODEX_ARGV_LOG", codex_.home() + "/argv.log"),
          mode_("FAKE_CODEX_QUEUE", std::nullopt) {
        codex_.cli_thread();
    }

    // Reads the fake's log, which holds one JSON array of arguments per run.
    std::vector<std::vector<std::string>> command_lines() const {
        std::vector<std::vector<std::string>> lines;
        std::ifstream log(codex_.home() + "/argv.log");
        for (std::string line; std::getline(log, line);)
            lines.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
        return lines;
    }

    CodexHome codex_;
    ScopedEnv path_;
    ScopedEnv log_env_;
    ScopedEnv mode_;
};

// Only a receipt that matches this thread and carries a well-formed id counts as submitted. Every
// other ending, including the fake failing, is "submission unknown" rather than "not submitted",
// because the child already ran and may have queued the message.
TEST_F(CliQueueTest, OnlyAMatchedReceiptForTheThreadIsASubmission) {
    struct Case {
        const char* mode;
        Submission submission;
        std::string detail;
    };
    const std::string queued = std::string("codex_cli_queued:") + kQueueId;
    const Case cases[] = {
        {"good", Submission::submitted, queued},
        {"trailing", Submission::submitted, queued},
        {"junk_after", Submission::submission_unknown, "codex_cli_unconfirmed_receipt"},
        {"upper", Submission::submission_unknown, "codex_cli_unconfirmed_receipt"},
        {"other_thread", Submission::submission_unknown, "codex_cli_unconfirmed_receipt"},
        {"hyphens", Submission::submission_unknown, "codex_cli_invalid_queue_id"},
        {"junk", Submission::submission_unknown, "codex_cli_unconfirmed_receipt"},
        {"huge", Submission::submission_unknown, "codex_cli_unconfirmed_receipt"},
        {"noisy", Submission::submitted, queued},
        {"not_utf8", Submission::submission_unknown, "invalid_utf8"},
        {"fail", Submission::submission_unknown, "codex_cli_unconfirmed_receipt"},
    };
    for (const Case& c : cases) {
        // Scoped per case, so each run sees only its own mode and the fixture's setting returns
        // afterwards.
        ScopedEnv mode("FAKE_CODEX_QUEUE", c.mode);
        NotificationOutcome outcome = queue_with_codex_cli(codex_.address(), "Wake up.", go_on(), std::nullopt);
        EXPECT_EQ(outcome, (NotificationOutcome{c.detail, c.submission})) << c.mode;
    }
    // The adapter's own delivery names no state directory: five words after the program.
    EXPECT_EQ(command_lines().front(),
              (std::vector<std::string>{"queue", "--thread", kThreadId, "--message", "Wake up."}));
}

// The fake reports the id as 32 hex digits followed by hyphens. The stored detail carries it in
// the hyphenated 8-4-4-4-12 grouping.
TEST_F(CliQueueTest, QueueIdIsStoredInCanonicalForm) {
    ScopedEnv id("FAKE_CODEX_QUEUE_ID", "0b9c1c6e52f44f7e9a524d7a3e1f2a10----");
    NotificationOutcome outcome = queue_with_codex_cli(codex_.address(), "x", go_on(), std::nullopt);
    EXPECT_EQ(outcome, outcome_submitted(std::string("codex_cli_queued:") + kQueueId));
}

// The state database's directory, not the file, is passed as sqlite_home. When a database is
// given, the command line grows to seven words: "--config" and the setting come right after
// "queue".
TEST_F(CliQueueTest, GivenStateDatabaseIsPassedAsATomlString) {
    const std::string odd = codex_.home() + "/a \"quoted\" \\dir\\ \x01";
    fs::create_directory(odd);
    fs::copy_file(codex_.db_path(), odd + "/state_5.sqlite");
    NotificationOutcome outcome = queue_with_codex_cli(codex_.address(), "x", go_on(), odd + "/state_5.sqlite");
    EXPECT_EQ(outcome.submission, Submission::submitted) << outcome.detail;

    fs::path plain = codex_.home();
    EXPECT_EQ(queue_with_codex_cli(codex_.address(), "x", go_on(), plain / "state_5.sqlite").submission,
              Submission::submitted);

    auto lines = command_lines();
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_EQ(lines[0].size(), 7u);
    EXPECT_EQ(lines[0][1], "--config");
    ASSERT_TRUE(lines[0][2].starts_with("sqlite_home=\""));
    // substr(12) drops "sqlite_home=" (eleven letters plus the equals sign), leaving only the
    // quoted value. Parsing that as TOML must give back the odd directory exactly, quotes,
    // backslashes and control byte included.
    toml::table read_back = toml::parse("v = " + lines[0][2].substr(12));
    EXPECT_EQ(read_back["v"].value<std::string>(), odd);
    // A path with nothing to escape appears inside plain double quotes.
    EXPECT_EQ(lines[1][2], "sqlite_home=\"" + plain.native() + "\"");
}

// Each refusal happens before any child starts, so all of them are "not submitted" and the
// argument log stays empty. The reasons are a skip reason from the check, a failing check, a
// thread absent from the Codex state, a config whose sqlite_home is not a string, and a database
// path that is not UTF-8.
TEST_F(CliQueueTest, NothingRunsWhenTheThreadOrTheMailboxSaysNo) {
    NotificationStateCheck acknowledged = [] {
        return Result<std::optional<SkipReason>>(std::optional<SkipReason>(SkipReason::acknowledged_before_notification));
    };
    NotificationStateCheck failing = [] {
        return Result<std::optional<SkipReason>>(CodedError::code("notification_state_unavailable"));
    };
    EXPECT_EQ(queue_with_codex_cli(codex_.address(), "x", acknowledged, std::nullopt),
              outcome_not_submitted("acknowledged_before_notification"));
    EXPECT_EQ(queue_with_codex_cli(codex_.address(), "x", failing, std::nullopt),
              outcome_not_submitted("notification_state_unavailable"));
    EXPECT_EQ(queue_with_codex_cli(codex_.address("1b2c3d4e-0000-4000-8000-000000000001"), "x", go_on(), std::nullopt),
              outcome_not_submitted("recipient_not_in_codex_state"));
    codex_.write_config("sqlite_home = 5\n");
    EXPECT_EQ(queue_with_codex_cli(codex_.address(), "x", go_on(), std::nullopt),
              outcome_not_submitted("invalid_codex_config"));

    const std::string not_utf8 = codex_.home() + "/\xff";
    fs::create_directory(not_utf8);
    fs::copy_file(codex_.db_path(), not_utf8 + "/state_5.sqlite");
    EXPECT_EQ(queue_with_codex_cli(codex_.address(), "x", go_on(), not_utf8 + "/state_5.sqlite"),
              outcome_not_submitted("codex_store_path_not_utf8"));
    EXPECT_TRUE(command_lines().empty());
}

// run_codex_queue is called directly with its own timeout. A program that is missing, not
// executable (mode 0600) or not a runnable file fails before the child starts, so it is "not
// submitted". A child that outlives the 300 ms limit is "unknown" because it may already have
// queued the message.
TEST_F(CliQueueTest, FailureBeforeTheChildStartsIsNotSubmittedAfterItIsUnknown) {
    const std::string bin = codex_.home() + "/bin";
    fs::create_directory(bin);
    {
        ScopedEnv path("PATH", bin);
        EXPECT_EQ(run_codex_queue(codex_.address(), "x", std::nullopt, 5s), outcome_not_submitted("file_not_found"));
        // The unnamed stream is flushed and closed at the end of this statement, before chmod
        // changes the file's mode.
        std::ofstream(bin + "/codex") << "#!/bin/sh\necho hi\n";
        ::chmod((bin + "/codex").c_str(), 0600);
        EXPECT_EQ(run_codex_queue(codex_.address(), "x", std::nullopt, 5s),
                  outcome_not_submitted("permission_denied"));
        std::ofstream(bin + "/codex") << "\x7f" "ELF junk that is no program";
        ::chmod((bin + "/codex").c_str(), 0700);
        EXPECT_EQ(run_codex_queue(codex_.address(), "x", std::nullopt, 5s), outcome_not_submitted("os_error"));
    }
    ScopedEnv sleeping("FAKE_CODEX_QUEUE", "sleep");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_codex_queue(codex_.address(), "x", std::nullopt, 300ms),
              outcome_submission_unknown("command_timed_out"));
    EXPECT_LT(test::seconds_since(start), 3.0);
}

// The fake leaves a background process behind and writes its pid to a file. After delivery
// returns, that process must no longer be running, since the whole process group is ended along
// with the child.
TEST_F(CliQueueTest, GrandchildLeftBehindIsEndedWithTheGroup) {
    ScopedEnv mode("FAKE_CODEX_QUEUE", "grandchild");
    ScopedEnv pid_file("FAKE_CODEX_GRANDCHILD", codex_.home() + "/grandchild.pid");
    NotificationOutcome outcome = queue_with_codex_cli(codex_.address(), "x", go_on(), std::nullopt);
    EXPECT_EQ(outcome.submission, Submission::submitted) << outcome.detail;
    auto pid = read_whole_file(codex_.home() + "/grandchild.pid");
    ASSERT_TRUE(pid);
    EXPECT_FALSE(test::process_running(std::stoi(*pid)));
}

}  // namespace
}  // namespace mivak
