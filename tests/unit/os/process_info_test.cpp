/*
 * Checks read_process_info and process_exe_name against a fake /proc tree built in a temporary
 * directory, and once against the real /proc. Both readers take a root directory and a pid, so the
 * fixture only writes files under the directory 7, and pid 8 stands for a missing process. The
 * command name is the parenthesised part ending at the last ')', and the parent pid and start time
 * come from fixed positions after it.
 */
#include "os/unix/process_info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "os/linux/group/process_stat.hpp"
#include "temp_dir.hpp"

namespace mivak {
namespace {

// The fields after the command name, from the state to the start time, then two more.
const std::string kTail = " S 4321 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 98765 1000 200\n";

// Both helpers create directory 7 first, so a stat file and an exe link can be set up in either
// order.
class FakeProcTest : public ::testing::Test {
protected:
    void write_stat(const std::string& contents) {
        std::filesystem::create_directories(root_.file("7"));
        std::ofstream(root_.file("7/stat"), std::ios::binary) << contents;
    }
    void link_exe(const std::string& target) {
        std::filesystem::create_directories(root_.file("7"));
        std::filesystem::create_symlink(target, root_.file("7/exe"));
    }
    test::TempDir root_;
};

TEST_F(FakeProcTest, StatLinesGiveCommandParentAndStartTime) {
    struct Case { std::string line; const char* comm; };
    // The last ')' ends the name, so "(a) b)" gives "a) b"; a line without '(' still parses, with
    // an empty name.
    const Case cases[] = {
        {"7 (sleep)" + kTail, "sleep"},
        {"7 (with space)" + kTail, "with space"},
        {"7 (a) b)" + kTail, "a) b"},
        {"7 no parentheses)" + kTail, ""},
    };
    for (const auto& c : cases) {
        write_stat(c.line);
        auto info = read_process_info(root_.path(), 7);
        ASSERT_TRUE(info) << c.line;
        EXPECT_EQ(info->comm, c.comm);
        EXPECT_EQ(info->parent_pid, 4321);
        // The start time is kept as text: the 20th value after the name, 98765 in kTail.
        EXPECT_EQ(info->start_time, "98765");
    }
}

TEST_F(FakeProcTest, UnusableStatLinesGiveNothing) {
    // Refused are a line that stops before the start time, a bare state, a parent that is not a
    // number, and a name holding a byte that is not valid UTF-8.
    const std::string cases[] = {
        "7 (sleep) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0",  // 19 fields after the name
        "7 (sleep) S",
        "7 (sleep) S parent 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 98765",
        "7 (sl\xff" "eep)" + kTail,
    };
    for (const auto& line : cases) {
        write_stat(line);
        EXPECT_FALSE(read_process_info(root_.path(), 7)) << line;
    }
    // Pid 8 has no directory under the root at all.
    EXPECT_FALSE(read_process_info(root_.path(), 8));
}

TEST_F(FakeProcTest, ExecutableNameIsTheLastComponentOfTheLink) {
    struct Case { const char* target; const char* name; };
    // Only the last path component is kept, together with any " (deleted)" suffix; a target ending
    // in '/' gives an empty name, which differs from no name at all.
    const Case cases[] = {
        {"/usr/local/bin/claude (deleted)", "claude (deleted)"},
        {"node", "node"},
        {"/opt/tool/", ""},
    };
    for (const auto& c : cases) {
        // create_symlink fails when the link already exists, so the old link is removed first;
        // removing a missing path just returns false.
        std::filesystem::remove(root_.file("7/exe"));
        link_exe(c.target);
        EXPECT_EQ(process_exe_name(root_.path(), 7), c.name) << c.target;
    }
    EXPECT_FALSE(process_exe_name(root_.path(), 8));
}

TEST(ProcessInfoTest, ReadsTheRunningProcess) {
    auto info = read_process_info("/proc", ::getpid());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->parent_pid, ::getppid());
    // The text start time equals the number parse_process_stat reads from the same stat line.
    EXPECT_EQ(info->start_time, std::to_string(read_process_stat(::getpid())->start_time));
    EXPECT_EQ(process_exe_name("/proc", ::getpid()),
              std::filesystem::read_symlink("/proc/self/exe").filename().string());
}

}  // namespace
}  // namespace mivak
