/*
 * Tests parse_process_stat, read_process_stat and the decimal helpers of proc_fields. The parser
 * starts after the last ')' of a stat line and reads the process group (field 5) and the start
 * time (field 22). Every failure is an os_error whose message names the field and, for a bad
 * number, adds the decimal parser's reason. read_generated_file reads a file whole and reports a
 * missing one as file_not_found.
 */
#include "os/linux/group/process_stat.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "os/unix/proc_fields.hpp"
#include "temp_dir.hpp"

namespace mivak {
namespace {

// The fields after the command name, from the state (field 3) to the start time (field 22).
std::string tail(const std::string& pgrp, const std::string& starttime) {
    // Field 4 is fixed at 7 and pgrp is field 5; starttime is the 20th token after the name, so
    // tail("42", "12345") puts 12345 there.
    return " S 1 " + pgrp + " 7 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + starttime + " 1000 200";
}

TEST(ProcessStatTest, ParsesTheFieldsAfterTheLastParenthesis) {
    struct Case { std::string line; std::int32_t group; std::uint64_t start; };
    // The name ends at the last ')'; pgrp takes a sign such as -7 or +9, the start time accepts
    // the largest u64, and a tab after ')' and a trailing newline are skipped as whitespace.
    const Case cases[] = {
        {"42 (sleep)" + tail("42", "12345"), 42, 12345},
        {"42 (a) b) c)" + tail("-7", "18446744073709551615"), -7, 18446744073709551615ull},
        {"42 (with space) )" + tail("+9", "+3"), 9, 3},
        {"42 (tabs\tand\nnewlines)\t" + tail("5", "6") + "\n", 5, 6},
    };
    for (const auto& c : cases) {
        auto stat = parse_process_stat(c.line);
        ASSERT_TRUE(stat.ok()) << c.line << ": " << debug_form(stat.error());
        EXPECT_EQ(stat->process_group, c.group) << c.line;
        EXPECT_EQ(stat->start_time, c.start) << c.line;
    }
}

TEST(ProcessStatTest, ReportsWhatIsWrongWithALine) {
    struct Case { std::string line; const char* message; };
    // A lone '-' is an invalid digit, not a sign, and 2147483648 is one past the signed 32-bit
    // group range; a line that stops one field short reports starttime as incomplete.
    const Case cases[] = {
        {"42 sleep S 1 2", "Invalid process stat"},
        {"42 (sleep) S 1", "Incomplete process stat pgrp"},
        {"42 (sleep) S 1 x2", "Invalid process stat pgrp: invalid digit found in string"},
        {"42 (sleep) S 1 2147483648", "Invalid process stat pgrp: number too large to fit in target type"},
        {"42 (sleep) S 1 - 4", "Invalid process stat pgrp: invalid digit found in string"},
        {"42 (sleep) S 1 \xff", "Invalid process stat pgrp: invalid utf-8 sequence"},
        {"42 (sleep) S 1 42 7 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0", "Incomplete process stat starttime"},
        {"42 (sleep)" + tail("42", "-1"), "Invalid process stat starttime: invalid digit found in string"},
        {"42 (sleep)" + tail("42", "18446744073709551616"),
         "Invalid process stat starttime: number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        auto stat = parse_process_stat(c.line);
        ASSERT_FALSE(stat.ok()) << c.line;
        EXPECT_EQ(stat.error().io_message(), c.message) << c.line;
        // These errors are os_error values, and their io text is the same message.
        EXPECT_EQ(error_code(stat.error()), "os_error");
        EXPECT_EQ(io_error_text(stat.error()), c.message);
    }
}

TEST(ProcessStatTest, ReadsALiveProcessAndReportsAMissingOne) {
    auto own = read_process_stat(::getpid());
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(own->process_group, ::getpgrp());
    EXPECT_GT(own->start_time, 0u);

    // 2147483647, the largest positive 32-bit pid, is expected to have no /proc entry, so reading
    // it fails with file_not_found.
    auto missing = read_process_stat(2147483647);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(error_code(missing.error()), "file_not_found");
}

TEST(ProcFieldsTest, DecimalParsingFollowsTheIntegerRules) {
    // The exact signed 32-bit minimum parses, and one below it is refused.
    EXPECT_EQ(decimal_value<std::int32_t>("-2147483648"), -2147483648);
    EXPECT_EQ(decimal_value<std::int32_t>("-2147483649"), std::nullopt);
    EXPECT_EQ(decimal_value<std::int64_t>("+0012"), 12);
    // A leading '+' and leading zeros are accepted, but any '-' is refused for an unsigned type,
    // even in "-0"; empty text, a bare '+' and a trailing space also fail.
    EXPECT_EQ(decimal_value<std::uint64_t>("-0"), std::nullopt);
    EXPECT_EQ(decimal_value<std::int32_t>(""), std::nullopt);
    EXPECT_EQ(decimal_value<std::int32_t>("+"), std::nullopt);
    EXPECT_EQ(decimal_value<std::int32_t>("1 "), std::nullopt);
    // parse_decimal gives the reason as the string alternative of its variant, telling underflow
    // apart from overflow.
    EXPECT_EQ(std::get<std::string>(parse_decimal<std::int32_t>("-2147483649")),
              "number too small to fit in target type");
    EXPECT_EQ(std::get<std::string>(parse_decimal<std::int32_t>("")), "cannot parse integer from empty string");
}

// A generated file ends at its first short read; a file longer than one read still comes whole.
TEST(ProcFieldsTest, GeneratedFilesAreReadWhole) {
    // /proc/self/stat is produced as it is read, so it must come back as one complete line that
    // starts with this process's pid.
    auto stat = read_generated_file("/proc/self/stat");
    ASSERT_TRUE(stat.ok());
    EXPECT_EQ(stat->rfind(std::to_string(::getpid()) + " (", 0), 0u);
    EXPECT_EQ(stat->back(), '\n');
    // The only newline is the last byte, so exactly one line was read, with nothing cut off or
    // repeated.
    EXPECT_EQ(stat->find('\n'), stat->size() - 1);

    test::TempDir dir;
    const std::string long_text(10000, 'x');
    {
        std::FILE* file = std::fopen(dir.file("long").c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fwrite(long_text.data(), 1, long_text.size(), file);
        std::fclose(file);
    }
    auto read = read_generated_file(dir.file("long"));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, long_text);
    // A missing path fails with file_not_found rather than giving an empty text.
    EXPECT_EQ(error_code(read_generated_file(dir.file("missing")).error()), "file_not_found");
}

}  // namespace
}  // namespace mivak
