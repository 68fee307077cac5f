/*
 * Starts shell scripts as leaders of new process groups, claims each group with own_process_group,
 * and then signals or cleans it up, checking which processes are left. Each script prints on its
 * piped output what the test needs, usually a background job's pid, so survivors can be checked
 * after the sweep. Cleanup needs the anchor child to be unreaped: once child.wait() has reaped it,
 * cleanup fails with file_not_found. Processes that a test deliberately leaves running are killed
 * at its end, so none keeps the test's output open.
 */
#include "os/linux/group/owned_process_group.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "os/linux/group/child_process.hpp"
#include "os/linux/group/pidfd.hpp"
#include "os_test_support.hpp"
#include "temp_dir.hpp"

namespace mivak {
namespace {

using test::eventually;
using test::process_running;
using test::read_line;
using test::seconds_since;
using Clock = std::chrono::steady_clock;

// A shell script run as the leader of a new group, its standard output piped to the test.
ChildProcess spawn_script(const std::string& script) {
    // Input is discarded and error goes to the test's own stream, so stdout_fd() is the only
    // stream a test reads.
    auto child = spawn_in_new_group("sh", {"-c", script}, {ChildStream::Null, ChildStream::Pipe, ChildStream::Inherit});
    EXPECT_TRUE(child.ok());
    return std::move(*child);
}

OwnedProcessGroup own(const ChildProcess& child) {
    // The pid travels as an unsigned 32-bit value; the refusal test shows that 0x80000000, above
    // the positive pid range, comes back as an os_error.
    auto group = own_process_group(static_cast<std::uint32_t>(child.pid()));
    EXPECT_TRUE(group.ok()) << debug_form(group.error());
    return std::move(*group);
}

// The bit of `signal` in a SigBlk/SigIgn line of /proc/PID/status.
bool signal_bit(const std::string& line, int signal) {
    // The mask after the tab is hexadecimal, with signal N at bit N-1; for SIGTERM (15) that is
    // bit 14, so a mask of 4000 has it set.
    return (std::stoull(line.substr(line.find('\t') + 1), nullptr, 16) >> (signal - 1)) & 1;
}

TEST(OwnedProcessGroupTest, SpawnedChildLeadsItsGroupWithDefaultSignals) {
    // The parent ignores SIGPIPE and blocks SIGTERM; the child must inherit neither.
    ::signal(SIGPIPE, SIG_IGN);
    // The old mask is saved so the test thread gets it back right after the spawn, and later tests
    // run with their usual signals.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    // The shell blocks every signal for a moment whenever it starts a command, so the masks are read
    // by the program it becomes, which keeps them as the shell received them.
    auto child = spawn_script("cut -d' ' -f5 /proc/$$/stat; exec grep -E '^Sig(Blk|Ign)' /proc/self/status");
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::signal(SIGPIPE, SIG_DFL);

    // Field 5 of the shell's stat line is its process group, so a match with the pid shows the
    // child leads its own group.
    EXPECT_EQ(read_line(child.stdout_fd()), std::to_string(child.pid()));
    std::string blocked_line = read_line(child.stdout_fd());
    std::string ignored_line = read_line(child.stdout_fd());
    // rfind from position 0 returns 0 only when the line starts with the tag, which makes it a
    // prefix check.
    ASSERT_EQ(blocked_line.rfind("SigBlk:", 0), 0u) << blocked_line;
    ASSERT_EQ(ignored_line.rfind("SigIgn:", 0), 0u) << ignored_line;
    EXPECT_FALSE(signal_bit(blocked_line, SIGTERM)) << blocked_line;
    EXPECT_FALSE(signal_bit(ignored_line, SIGPIPE)) << ignored_line;
    auto status = child.wait();
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->success());
}

TEST(OwnedProcessGroupTest, ExitedUnreapedChildIsCleanedUpAtOnce) {
    auto child = spawn_script("exit 7");
    auto group = own(child);
    // Waits until the anchor's pidfd reports an exit, so cleanup meets an exited but unreaped
    // leader.
    ASSERT_TRUE(eventually([&] { return *pidfd_exited(group.anchor_pidfd()); }));

    auto start = Clock::now();
    ASSERT_TRUE(cleanup_process_group(group).ok());
    // With the anchor already gone, cleanup returns within half a second, far short of the
    // two-second wait seen when a member ignores SIGTERM.
    EXPECT_LT(seconds_since(start), 0.5);
    // The anchor is the only member counted.
    EXPECT_EQ(group.member_count(), 1u);
    auto status = child.wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code(), 7);
}

TEST(OwnedProcessGroupTest, GrandchildIgnoringSigtermIsKilledAfterTwoSeconds) {
    // The ignored TERM carries over to the background sleep and to the sleep the shell execs into,
    // so neither ends on SIGTERM.
    auto child = spawn_script("trap '' TERM; sleep 60 & echo $!; exec sleep 60");
    auto group = own(child);
    pid_t grandchild = std::stoi(read_line(child.stdout_fd()));
    ASSERT_TRUE(process_running(grandchild));

    auto start = Clock::now();
    auto cleaned = cleanup_process_group(group);
    double took = seconds_since(start);
    ASSERT_TRUE(cleaned.ok()) << debug_form(cleaned.error());
    // At least 1.9 s because cleanup waits about two seconds after SIGTERM before SIGKILL; 3.5 s
    // leaves room for a slow machine.
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 3.5);
    EXPECT_FALSE(process_running(grandchild));
    // The two members are the anchor and the grandchild.
    EXPECT_EQ(group.member_count(), 2u);
    auto status = child.wait();
    ASSERT_TRUE(status.ok());
    // The anchor ignored SIGTERM too, so SIGKILL ended it.
    EXPECT_EQ(status->signal(), SIGKILL);
}

TEST(OwnedProcessGroupTest, PlainMembersEndOnTheFirstSigterm) {
    auto child = spawn_script("sleep 60 & echo $!; exec sleep 60");
    auto group = own(child);
    pid_t grandchild = std::stoi(read_line(child.stdout_fd()));

    auto start = Clock::now();
    ASSERT_TRUE(cleanup_process_group(group).ok());
    // Without the trap, both sleeps end on SIGTERM, so cleanup returns within a second and never
    // reaches the SIGKILL stage.
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_FALSE(process_running(grandchild));
    EXPECT_EQ(child.wait()->signal(), SIGTERM);
}

TEST(OwnedProcessGroupTest, ProcessThatLeftTheGroupBeforeTheSweepIsNotSignalled) {
    // setsid puts the sleep in a session and group of its own; its output goes to /dev/null so it
    // holds no pipe of the test.
    auto child = spawn_script("setsid sleep 60 >/dev/null 2>&1 & echo $!; wait");
    auto group = own(child);
    pid_t escaped = std::stoi(read_line(child.stdout_fd()));
    // Waits until the escaped process leads its own group, so it has left the anchor's group
    // before the sweep starts.
    ASSERT_TRUE(eventually([&] {
        auto stat = read_process_stat(escaped);
        return stat.ok() && stat->process_group == escaped;
    }));

    ASSERT_TRUE(cleanup_process_group(group).ok());
    EXPECT_TRUE(process_running(escaped));
    // Cleanup left this process running, so the test ends it itself.
    test::kill_leftover(escaped);
    (void)child.wait();
}

TEST(OwnedProcessGroupTest, PinnedMemberThatLeavesTheGroupIsStillSignalled) {
    test::TempDir dir;
    std::string go = dir.file("go");
    // The FIFO is the gate: the grandchild's read blocks until the test writes a line to it.
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    // The grandchild blocks on the FIFO until it was pinned (starting no process of its own, so the
    // group holds exactly two), then moves to a session and group of its own.
    auto child = spawn_in_new_group(
        "sh", {"-c", "sh -c 'read _ < \"$0\"; exec setsid sleep 60' \"$0\" & echo $!; wait", go},
        {ChildStream::Null, ChildStream::Pipe, ChildStream::Inherit});
    // Once spawned, this process and the grandchild must be ended by hand if an assertion returns
    // early.
    ASSERT_TRUE(child.ok());
    pid_t grandchild = 0;
    // On an early failure, end what is left so that nothing keeps the test's output open.
    struct Leftovers {
        pid_t group;
        // Held by reference so the destructor sees the pid read later; 0 means it is not yet known
        // and is skipped.
        pid_t& grandchild;
        bool done = false;
        // Kills the whole group through the negative pid, then the grandchild in case it has left;
        // done turns this off after a normal finish.
        ~Leftovers() {
            if (done) return;
            ::kill(-group, SIGKILL);
            if (grandchild > 0) ::kill(grandchild, SIGKILL);
        }
    } leftovers{child->pid(), grandchild};
    auto group = own(*child);
    grandchild = std::stoi(read_line(child->stdout_fd()));

    // Signal 0 delivers nothing but still runs the sweep, which pins every current member: here
    // the anchor and the blocked grandchild.
    ASSERT_TRUE(signal_process_group(group, 0).ok());
    ASSERT_EQ(group.member_count(), 2u);
    // The line ends the grandchild's read, after which it execs setsid and leaves the group.
    std::ofstream(go) << "\n";
    ASSERT_TRUE(eventually([&] {
        auto stat = read_process_stat(grandchild);
        return stat.ok() && stat->process_group == grandchild;
    }));

    // The grandchild is pinned from the earlier sweep, so cleanup signals it even though it now
    // leads a group of its own.
    ASSERT_TRUE(cleanup_process_group(group).ok());
    EXPECT_FALSE(process_running(grandchild));
    (void)child->wait();
    leftovers.done = true;
}

TEST(OwnedProcessGroupTest, ReapedAnchorFailsTheCleanupWithoutSignalling) {
    auto child = spawn_script("sleep 60 >/dev/null 2>&1 & echo $!");
    auto group = own(child);
    pid_t grandchild = std::stoi(read_line(child.stdout_fd()));
    // Reaping the anchor makes the following cleanup fail with file_not_found, and the grandchild
    // is left running.
    ASSERT_TRUE(child.wait().ok());

    auto cleaned = cleanup_process_group(group);
    ASSERT_FALSE(cleaned.ok());
    EXPECT_EQ(error_code(cleaned.error()), "file_not_found");
    EXPECT_TRUE(process_running(grandchild));
    test::kill_leftover(grandchild);
}

TEST(OwnedProcessGroupTest, ChildOutsideItsOwnGroupIsRefused) {
    // The forked child stays in the test's own process group, so it leads no group of its own.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    // Asked right away, before the child is killed, so the refusal is about its group and not
    // about a missing process.
    auto group = own_process_group(static_cast<std::uint32_t>(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_FALSE(group.ok());
    EXPECT_EQ(group.error().io_message(), "Child does not own its process group");

    // 0x80000000 does not fit a positive pid, so it fails as an os_error before any process is
    // looked up.
    auto too_large = own_process_group(0x80000000u);
    ASSERT_FALSE(too_large.ok());
    EXPECT_EQ(error_code(too_large.error()), "os_error");
}

TEST(OwnedProcessGroupTest, MemberOfAnotherUserStopsTheSweepBeforeAnySignal) {
    // Starting a process as user 65534 needs root and setpriv; otherwise the test is skipped.
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to start a process of another user";
    auto child = spawn_script(
        "setpriv --reuid=65534 --regid=65534 --clear-groups sleep 60 >/dev/null 2>&1 & echo $!; exec sleep 60");
    auto group = own(child);
    pid_t foreign = std::stoi(read_line(child.stdout_fd()));
    // Waits until the status file shows uid 65534, so the member's owner has changed before the
    // sweep.
    ASSERT_TRUE(eventually([&] {
        auto info = read_whole_file("/proc/" + std::to_string(foreign) + "/status");
        return info.ok() && info->find("Uid:\t65534") != std::string::npos;
    }));

    // The foreign member is found before any signal is sent, so the whole sweep fails.
    auto swept = signal_process_group(group, SIGTERM);
    ASSERT_FALSE(swept.ok());
    EXPECT_EQ(swept.error().io_message(), "Process group member has a different owner");
    // Even the anchor is still running, since the sweep refused before sending SIGTERM to anyone.
    EXPECT_TRUE(process_running(child.pid()));
    EXPECT_TRUE(process_running(foreign));
    ::kill(-child.pid(), SIGKILL);
    (void)child.wait();
}

TEST(OwnedProcessGroupTest, DroppedChildHandleKillsAndReapsTheChild) {
    pid_t pid;
    {
        // The ChildProcess is destroyed at the end of this block, which kills and reaps the sleep.
        auto child = spawn_script("exec sleep 60");
        pid = child.pid();
    }
    // Once reaped, the pid's /proc entry disappears and read_process_stat fails.
    EXPECT_TRUE(eventually([&] { return !read_process_stat(pid).ok(); }));
}

}  // namespace
}  // namespace mivak
