/*
 * Tests run_bounded_command, which runs an argument vector under a deadline and returns the
 * child's standard output or a coded error. Most cases go through run_script, which wraps a script
 * as `/bin/sh -c script sh args...`. The cases cover the output limit, exit status, environment,
 * killing at the deadline, the process group and the stop flag. Several tests compare
 * /proc/self/fd counts before and after a run to show that no descriptor is left open. The stop
 * flag is process-wide, so the test that sets it clears it before any assertion can return early.
 */
#include "catalog/bounded_command.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "../os/os_test_support.hpp"
#include "../os/temp_dir.hpp"
#include "catalog/stop_flags.hpp"

namespace mivak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::process_running;
using test::seconds_since;

Result<std::string> run_script(const std::string& script, std::chrono::nanoseconds timeout = 5s,
                               std::vector<std::string> args = {}) {
    // "sh" fills $0, so the first entry of `args` becomes $1 inside the script.
    std::vector<std::string> argv{"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_bounded_command(argv, timeout);
}

std::string code_of(const Result<std::string>& result) {
    // Collapses a result to "ok" or its error code, so a case table can compare one string.
    return result ? "ok" : std::string(error_code(result.error()));
}

// Linux-only: each entry of /proc/self/fd is one descriptor of this process, so equal counts
// before and after a run mean the run closed what it opened.
size_t open_descriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Reads the pid a script wrote to `path`, waiting for it to appear.
pid_t pid_written_to(const std::string& path) {
    std::string text;
    // A pid is accepted only once the file ends with the newline that echo writes, so a
    // half-written number is never parsed; if it never appears, -1 is returned.
    test::eventually([&] {
        auto read = read_whole_file(path);
        if (read && !read->empty() && read->back() == '\n') text = *read;
        return !text.empty();
    });
    return text.empty() ? -1 : std::stoi(text);
}

TEST(BoundedCommandTest, OutputIsReturnedOnlyForASuccessWithinTheLimit) {
    struct Case {
        std::string script;
        std::string code;
        size_t size;
        std::string text = {};  // checked when not empty
    };
    // The first two cases pin the limit: 262144 bytes succeeds with size bounded_output_limit, one
    // byte more fails; valid JSON followed by exit 1, or output cut short by SIGKILL, also fails.
    const Case cases[] = {
        {"head -c 262144 /dev/zero", "ok", bounded_output_limit},
        {"head -c 262145 /dev/zero", "catalog_unreachable", 0},
        // Keeps writing after the reader stopped: a broken pipe, still one outcome.
        {"head -c 10000000 /dev/zero; exit 0", "catalog_unreachable", 0},
        {"printf '{\"devices\":[]}'; exit 1", "catalog_unreachable", 0},
        {"printf partial; kill -9 $$", "catalog_unreachable", 0},
        // Standard input is at end of file at once; standard error is discarded.
        {"cat; read line; printf 'read:%s' $?", "ok", 6, "read:1"},
        {"echo noise >&2; printf out", "ok", 3, "out"},
    };
    size_t descriptors = open_descriptors();
    for (const auto& c : cases) {
        auto output = run_script(c.script);
        EXPECT_EQ(code_of(output), c.code) << c.script;
        // Failing cases are checked only by their code; size and text apply to successes.
        if (!output) continue;
        EXPECT_EQ(output->size(), c.size) << c.script;
        if (!c.text.empty()) {
            EXPECT_EQ(*output, c.text) << c.script;
        }
    }
    // No shell here: "two words" stays one argument and '$HOME' is printed literally, so the
    // vector reaches the program word for word.
    auto printed = run_bounded_command({"/usr/bin/printf", "%s|%s", "two words", "'$HOME'"}, 5s);
    ASSERT_TRUE(printed.ok()) << debug_form(printed.error());
    EXPECT_EQ(*printed, "two words|'$HOME'");
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(BoundedCommandTest, MissingProgramIsFileNotFound) {
    // A program that cannot be started gives an Io error with file_not_found, not the
    // catalog_unreachable of a program that ran and failed.
    auto output = run_bounded_command({"/nonexistent/mivak-no-such-program"}, 5s);
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().kind(), CodedError::Kind::Io);
    EXPECT_EQ(error_code(output.error()), "file_not_found");
}

TEST(BoundedCommandTest, ChildSeesCLocaleAndPosixShellWithTheRestInherited) {
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    ::setenv("SHELL", "/bin/zsh", 1);
    ::setenv("MIVAK_BOUNDED_KEPT", "kept", 1);
    // grep -c counts LC_ALL lines in the child's environment; the trailing 1 shows LC_ALL is
    // replaced, not added a second time.
    auto output = run_script("printf '%s|%s|%s' \"$LC_ALL\" \"$SHELL\" \"$MIVAK_BOUNDED_KEPT\"; env | grep -c '^LC_ALL='");
    ::unsetenv("LC_ALL");
    ::unsetenv("SHELL");
    ::unsetenv("MIVAK_BOUNDED_KEPT");
    ASSERT_TRUE(output.ok()) << debug_form(output.error());
    // Variables are unset before this assertion, so a failure cannot leak them into later tests.
    EXPECT_EQ(*output, "C|/bin/sh|kept1\n");
}

TEST(BoundedCommandTest, SleeperIsKilledAtTheDeadline) {
    test::TempDir dir;
    size_t descriptors = open_descriptors();
    auto start = Clock::now();
    // exec makes the written pid the sleeper's own, so the later check finds the process that
    // should have been killed.
    auto output = run_script("echo $$ > \"$1\"; exec sleep 60", 300ms, {dir.file("pid")});
    double took = seconds_since(start);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(code_of(output), "catalog_unreachable");
    // The run must last the whole 300 ms deadline but return well before the 60 s sleep ends.
    EXPECT_GE(took, 0.3);
    EXPECT_LT(took, 1.2);
    pid_t sleeper = pid_written_to(dir.file("pid"));
    EXPECT_TRUE(test::eventually([&] { return !process_running(sleeper); }, 2s));
}

TEST(BoundedCommandTest, BackgroundProcessInTheGroupIsKilledWithoutWaitingForIt) {
    // The background sleep holds the output pipe; the group kill closes it.
    auto start = Clock::now();
    // The shell exits at once, but the background sleep keeps the output pipe open; returning in
    // under 2 s shows the run ends without waiting for it.
    auto output = run_script("sleep 60 & echo $!", 5s);
    EXPECT_LT(seconds_since(start), 2.0);
    ASSERT_TRUE(output.ok()) << debug_form(output.error());
    pid_t background = std::stoi(*output);
    // Its pipe closes a moment before it shows as ended.
    EXPECT_TRUE(test::eventually([&] { return !process_running(background); }, 2s));
}

// setsid moves the sleeper into a new session, out of reach of the group kill, while it still
// holds the pipe's write end.
TEST(BoundedCommandTest, DescendantOutsideTheGroupHoldsThePipeOnlyUntilOneSecondPastTheDeadline) {
    test::TempDir dir;
    size_t descriptors = open_descriptors();
    auto start = Clock::now();
    // The script exits once the escaped process has left the group.
    auto output = run_script("setsid sh -c 'echo $$ > \"$1\"; exec sleep 60' sh \"$1\" &"
                             " while [ ! -s \"$1\" ]; do sleep 0.01; done; printf done",
                             300ms, {dir.file("pid")});
    double took = seconds_since(start);
    pid_t escaped = pid_written_to(dir.file("pid"));
    // The escaped process still holds its end of the pipe; ours is closed.
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(code_of(output), "catalog_unreachable");
    // 0.3 s deadline plus one second of grace gives the 1.3 s lower bound.
    EXPECT_GE(took, 1.3);
    EXPECT_LT(took, 2.5);
    EXPECT_TRUE(process_running(escaped));
    // The escaped sleeper survives the run, so it is killed here to keep it from outliving the
    // test.
    test::kill_leftover(escaped);
}

TEST(BoundedCommandTest, StopRequestEndsTheRunAsInterrupted) {
    // Set during the run, once the child ignores INT and TERM: it is killed within a polling step.
    test::TempDir dir;
    Clock::time_point flagged;
    // The "deaf" file is created only after the trap is set, so the flag is raised while the child
    // ignores INT and TERM.
    std::thread setter([&] {
        test::eventually([&] { return std::filesystem::exists(dir.file("deaf")); }, 10s);
        flagged = Clock::now();
        stop_flag().store(true);
    });
    auto during = run_script("trap '' INT TERM; : > \"$1\"; sleep 60", 30s, {dir.file("deaf")});
    setter.join();
    double took = seconds_since(flagged);
    // Set when the program succeeds: still interrupted.
    auto after = run_script("printf ok");
    // Cleared before the assertions, since an ASSERT failure would return with the flag still set.
    stop_flag().store(false);
    ASSERT_FALSE(during.ok());
    EXPECT_TRUE(during.error().is_interrupted());
    EXPECT_LT(took, 1.3);
    ASSERT_FALSE(after.ok());
    EXPECT_TRUE(after.error().is_interrupted());
}

}  // namespace
}  // namespace mivak
