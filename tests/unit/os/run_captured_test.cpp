/*
 * Tests run_captured and attempt_captured, which run a program under a timeout, collect its
 * standard output and error and return its exit status. attempt_captured also reports whether the
 * child started, and takes a CaptureLimits: output beyond the limit is still read but dropped, and
 * a truncated flag is set. A timeout gives command_timed_out; a child that ignores SIGTERM is
 * killed two seconds later, and background jobs left by the child are ended too. Setting
 * interrupt_flag stops a run early.
 */
#include "os/linux/capture/run_captured.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "interrupt_flag.hpp"
#include "os_test_support.hpp"
#include "temp_dir.hpp"

namespace mivak {
namespace {

using namespace std::chrono_literals;
using test::process_running;
using test::seconds_since;
using Clock = std::chrono::steady_clock;

Result<CapturedOutput> run_script(const std::string& script, std::chrono::nanoseconds timeout = 5s) {
    // Runs the script through sh -c, with a 5 second timeout unless the test passes its own.
    return run_captured("sh", {"-c", script}, timeout);
}

TEST(RunCapturedTest, CapturesBothStreamsAndTheExitStatus) {
    struct Case { std::string script; int code; size_t out_size; std::string err; };
    // "printf out" gives 3 bytes; the last case writes 1000000 and 300000 zero bytes, so both
    // streams must be drained together and zero bytes must come through.
    const Case cases[] = {
        {"exit 0", 0, 0, ""},
        {"printf out; printf err >&2; exit 3", 3, 3, "err"},
        // Well beyond one 64 KiB read per pass, on both streams at once.
        {"head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2", 0, 1000000, std::string(300000, '\0')},
    };
    for (const auto& c : cases) {
        auto output = run_script(c.script);
        ASSERT_TRUE(output.ok()) << c.script << ": " << debug_form(output.error());
        EXPECT_EQ(output->status.code(), c.code) << c.script;
        EXPECT_EQ(output->stdout_bytes.size(), c.out_size) << c.script;
        EXPECT_EQ(output->stderr_bytes, c.err) << c.script;
    }
    // Arguments go to printf as separate argv entries with no shell, so the space and the quotes
    // reach it unchanged.
    auto printed = run_captured("printf", {"%s|%s", "two words", "'quoted'"}, 5s);
    ASSERT_TRUE(printed.ok());
    EXPECT_EQ(printed->stdout_bytes, "two words|'quoted'");
}

TEST(RunCapturedTest, MissingProgramFailsAtOnce) {
    // A program that cannot be found fails at once as an Io error, with no timeout involved.
    auto output = run_captured("mivak-no-such-program", {}, 5s);
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().kind(), CodedError::Kind::Io);
    EXPECT_EQ(error_code(output.error()), "file_not_found");
}

TEST(RunCapturedTest, OutputBeyondTheLimitIsDrainedAndDropped) {
    // Far more than a pipe holds: a run that stopped reading would reach the deadline instead.
    CaptureAttempt attempt = attempt_captured("sh", {"-c", "head -c 1000000 /dev/zero; printf err >&2"}, 5s,
                                              CaptureLimits{1000});
    EXPECT_TRUE(attempt.child_started);
    ASSERT_TRUE(attempt.result.ok()) << debug_form(attempt.result.error());
    // Exactly 1000 of the 1000000 bytes are kept, while stderr stays under the limit and is kept
    // whole.
    EXPECT_EQ(attempt.result->stdout_bytes.size(), 1000u);
    EXPECT_EQ(attempt.result->stderr_bytes, "err");
    EXPECT_TRUE(attempt.result->stdout_truncated);
    EXPECT_FALSE(attempt.result->stderr_truncated);
    // Output exactly at the limit is not marked as truncated: only bytes beyond it are.
    CaptureAttempt exact = attempt_captured("printf", {"12345"}, 5s, CaptureLimits{5});
    ASSERT_TRUE(exact.result.ok());
    EXPECT_FALSE(exact.result->stdout_truncated);
}

TEST(RunCapturedTest, TellsWhetherTheChildStarted) {
    CaptureAttempt missing = attempt_captured("mivak-no-such-program", {}, 5s, CaptureLimits{});
    EXPECT_FALSE(missing.child_started);
    ASSERT_FALSE(missing.result.ok());
    EXPECT_EQ(error_code(missing.result.error()), "file_not_found");
    // A child that started and then ran past 100 ms still reports child_started, which tells a
    // timeout apart from a failed start.
    CaptureAttempt late = attempt_captured("sleep", {"5"}, 100ms, CaptureLimits{});
    EXPECT_TRUE(late.child_started);
    ASSERT_FALSE(late.result.ok());
    EXPECT_EQ(error_code(late.result.error()), "command_timed_out");
}

TEST(RunCapturedTest, BackgroundHolderOfThePipesRunsIntoTheDeadlineAndIsKilled) {
    // mkstemp replaces the XXXXXX with a unique name and creates the file, which the script then
    // fills with the background pid.
    char path[] = "/tmp/mivak-captured-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The shell exits at once, but its background child keeps the output pipes open.
    auto start = Clock::now();
    // The "sh" argument fills $0, so the path becomes $1; the background sleep inherits the pipes,
    // so output never reaches end of file.
    auto output = run_captured("sh", {"-c", "sleep 60 & echo $! > \"$1\"; echo started", "sh", path}, 300ms);
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(error_code(output.error()), "command_timed_out");
    // A timeout is a System error, unlike the Io error of a missing program.
    EXPECT_EQ(output.error().kind(), CodedError::Kind::System);
    // At least the 0.3 s deadline, but well under the two-second SIGKILL wait, since sleep does
    // end on SIGTERM.
    EXPECT_GE(seconds_since(start), 0.3);
    EXPECT_LT(seconds_since(start), 1.5);
    auto pid_text = read_whole_file(path);
    ::unlink(path);
    ASSERT_TRUE(pid_text.ok());
    EXPECT_FALSE(process_running(std::stoi(*pid_text)));
}

TEST(RunCapturedTest, ChildIgnoringSigtermAtTheDeadlineIsKilledTwoSecondsLater) {
    auto start = Clock::now();
    auto output = run_script("trap '' TERM; sleep 60", 200ms);
    double took = seconds_since(start);
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(error_code(output.error()), "command_timed_out");
    // The 200 ms deadline plus the two seconds before SIGKILL gives at least 2.1 s.
    EXPECT_GE(took, 2.1);
    EXPECT_LT(took, 3.5);
}

TEST(RunCapturedTest, GrandchildWithoutThePipesIsEndedWhenTheChildCompletes) {
    // The background sleep holds no pipe, so the run ends when the shell exits; the grandchild
    // must still be gone afterwards.
    auto output = run_script("sleep 60 >/dev/null 2>&1 & echo $!");
    ASSERT_TRUE(output.ok()) << debug_form(output.error());
    EXPECT_TRUE(output->status.success());
    pid_t grandchild = std::stoi(output->stdout_bytes);
    EXPECT_FALSE(process_running(grandchild));
}

TEST(RunCapturedDeathTest, InterruptFlagStopsTheRunAndCleansUp) {
    // The threadsafe style runs the statement in a freshly started copy of the test binary, which
    // the setter thread needs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The flag is never cleared, so the run happens in a child process of the test.
    EXPECT_EXIT(
        {
            // Set once the child runs and ignores INT.
            test::TempDir dir;
            Clock::time_point flagged;
            std::thread setter([&] {
                // The script creates the marker only after trapping INT, so the flag is raised
                // while the child already ignores it.
                test::eventually([&] { return std::filesystem::exists(dir.file("deaf")); }, 10s);
                flagged = Clock::now();
                // Raising the shared interrupt_flag stops run_captured; the 1.3 s bound is
                // measured from this moment.
                interrupt_flag().store(true);
            });
            auto output = run_captured("sh", {"-c", "trap '' INT; : > \"$1\"; sleep 60", "sh", dir.file("deaf")}, 30s);
            setter.join();
            double took = seconds_since(flagged);
            bool ok = !output.ok() && output.error().is_interrupted() && took < 1.3;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mivak
