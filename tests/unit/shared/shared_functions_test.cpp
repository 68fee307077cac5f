/*
 * Tests the shared helpers: shell quoting, UUID parsing and generation, the wall clock, path
 * comparison on JSON values, blank trimming and UTF-8 checks, strict JSON parsing, and
 * print_json_line. The output and write errors of print_json_line are observed by pointing file
 * descriptor 1 at a temporary file or at /dev/full.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include <nlohmann/json.hpp>

#include "clock.hpp"
#include "json_output.hpp"
#include "json_strict.hpp"
#include "shell_words.hpp"
#include "text.hpp"
#include "uuid.hpp"

namespace mivak {
namespace {

// Words made only of letters, digits and the punctuation in the fourth case stay bare. Any other
// word, including an empty one or one with non-ASCII bytes, is wrapped in single quotes, and an
// embedded quote becomes close-quote, a double-quoted quote, then reopen.
TEST(ShellJoinTest, QuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(shell_join({"mivak", "--db", "/tmp/a b.sqlite3", ""}), "mivak --db '/tmp/a b.sqlite3' ''");
    EXPECT_EQ(shell_join({"it's"}), "'it'\"'\"'s'");
    EXPECT_EQ(shell_join({"caf\xC3\xA9"}), "'caf\xC3\xA9'");
    EXPECT_EQ(shell_join({"a=b,c:d%f+g/x.y_z-1", "@x"}), "a=b,c:d%f+g/x.y_z-1 @x");
    EXPECT_EQ(shell_join({"$HOME", "a*"}), "'$HOME' 'a*'");
    EXPECT_EQ(shell_join({}), "");
}

// parse_uuid drops a lower-case "urn:uuid:" or "uuid:" prefix, surrounding braces and any hyphens,
// then needs exactly 32 hex digits and returns them lower-cased in 8-4-4-4-12 form; an upper-case
// prefix, extra characters or inner braces are refused.
TEST(ParseUuidTest, AcceptsCommonFormsAndRefusesTheRest) {
    const std::string canonical = "123e4567-e89b-12d3-a456-426614174000";
    for (const char* form : {"123e4567-e89b-12d3-a456-426614174000", "123E4567-E89B-12D3-A456-426614174000",
                             "123e4567e89b12d3a456426614174000", "{urn:uuid:123e4567-e89b-12d3-a456-426614174000}",
                             "uuid:123e4567-e89b-12d3-a456-426614174000", "{{123e4567e89b12d3a456426614174000}}",
                             "1-23e4567e89b12d3a456426614174000-"}) {
        auto parsed = parse_uuid(form);
        ASSERT_TRUE(parsed.ok()) << form;
        EXPECT_EQ(*parsed, canonical) << form;
    }
    for (const char* bad : {"URN:UUID:123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-426614174000 ",
                            "123e4567-e89b-12d3-a456-42661417400", "123e4567-e89b-12d3-a456-42661417400g",
                            "123e4567-e89b-{12d3}-a456-426614174000", "", "{}",
                            // only what the text holds is removed, not what comes together after
                            "urnurn::123e4567-e89b-12d3-a456-426614174000",
                            "uuiuuid:d:123e4567-e89b-12d3-a456-426614174000"}) {
        auto parsed = parse_uuid(bad);
        ASSERT_FALSE(parsed.ok()) << bad;
        EXPECT_EQ(error_code(parsed.error()), "invalid_uuid");
    }
    EXPECT_EQ(*parse_uuid("00000000000000000000000000000000"), "00000000-0000-0000-0000-000000000000");
}

// Position 14 holds the version digit and position 19 the variant, which for version 4 is one of
// 8, 9, a or b.
TEST(ParseUuidTest, NewUuidsAreVersionFourAndCanonical) {
    std::string a = new_uuid_v4(), b = new_uuid_v4();
    EXPECT_NE(a, b);
    EXPECT_EQ(*parse_uuid(a), a);
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

TEST(ClockTest, NowSecondsKeepsTheFraction) {
    double first = now_seconds();
    // 1.6e9 is only a lower bound for current Unix time in seconds; the 3 ms monotonic sleep must
    // show as more than 2 ms, proving the fraction is kept.
    EXPECT_GT(first, 1.6e9);
    sleep_monotonic(std::chrono::milliseconds(3));
    double second = now_seconds();
    EXPECT_GT(second - first, 0.002);
    EXPECT_LT(second - first, 1.0);
}

// True only for a JSON string holding an absolute path that resolves to the given path; tilde,
// relative, empty, non-string and null inputs all give false.
TEST(JsonPathEqualsTest, OnlyAbsoluteStringsThatResolveToThePath) {
    Json same = "/tmp/../tmp/x";
    Json tilde = "~/x";
    Json relative = "tmp/x";
    Json empty = "";
    Json number = 5;
    EXPECT_TRUE(json_path_equals(&same, "/tmp/x"));
    EXPECT_FALSE(json_path_equals(&tilde, "/tmp/x"));
    EXPECT_FALSE(json_path_equals(&relative, "/tmp/x"));
    EXPECT_FALSE(json_path_equals(&empty, "/"));
    EXPECT_FALSE(json_path_equals(&number, "/tmp/x"));
    EXPECT_FALSE(json_path_equals(nullptr, "/tmp/x"));
}

TEST(TextTest, TrimsUnicodeBlanksAndTheSeparatorControls) {
    // Both ends lose ASCII white space, the separator control and multi-byte Unicode spaces, while
    // the inner space stays.
    EXPECT_EQ(trim_blank(" \t\x1C\xC2\xA0x y\xE3\x80\x80\n"), "x y");
    EXPECT_EQ(trim_blank("\xE2\x80\xA8\xE2\x80\x8B"), "\xE2\x80\x8B");  // U+200B is not white space
    // A byte that is not valid UTF-8 is not blank and is kept.
    EXPECT_EQ(trim_blank(" \xFF "), "\xFF");
    EXPECT_EQ(trim_blank("  "), "");
    EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
    // Each invalid byte is replaced by the UTF-8 replacement character.
    EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(StrictJsonTest, RefusesRepeatedKeysAtAnyDepth) {
    EXPECT_TRUE(parse_json_without_duplicates(R"({"a":1,"b":{"a":2}})").ok());
    auto top = parse_json_without_duplicates(R"({"a":1,"a":2})");
    ASSERT_FALSE(top.ok());
    // The error text names the repeated key in backticks.
    EXPECT_NE(std::string(error_code(top.error())).find("`a`"), std::string::npos);
    EXPECT_FALSE(parse_json_without_duplicates(R"({"x":[{"k":1,"k":1}]})").ok());
    EXPECT_FALSE(parse_json_without_duplicates("{").ok());
}

TEST(StrictJsonTest, RefusesNestingDeeperThan127Levels) {
    auto nested = [](int levels, const std::string& open, const std::string& close) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += open;
        text += "1";
        for (int i = 0; i < levels; ++i) text += close;
        return text;
    };
    // Each array or object counts as one level, so 127 nested containers pass and 128 fail for
    // both kinds.
    EXPECT_TRUE(parse_json_without_duplicates(nested(127, "[", "]")).ok());
    EXPECT_FALSE(parse_json_without_duplicates(nested(128, "[", "]")).ok());
    EXPECT_TRUE(parse_json_without_duplicates(nested(127, "{\"k\":", "}")).ok());
    EXPECT_FALSE(parse_json_without_duplicates(nested(128, "{\"k\":", "}")).ok());
    // A deep value is refused without being built, and a sibling that comes back up is too.
    EXPECT_FALSE(parse_json_without_duplicates(nested(200000, "[", "]")).ok());
    EXPECT_FALSE(parse_json_without_duplicates("[" + nested(127, "[", "]") + ",{\"a\":1,\"a\":2}]").ok());
}

}  // namespace
}  // namespace mivak

namespace mivak {
namespace {

// Runs `write` with standard output sent to a temporary file and returns what it wrote.
std::string captured_stdout(const std::function<void()>& write) {
    // Flushing first keeps output buffered before the call out of the capture.
    std::fflush(stdout);
    std::FILE* capture = std::tmpfile();
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(capture), STDOUT_FILENO);
    write();
    // Flushed again before restoring, so everything write printed reaches the temporary file.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::rewind(capture);
    std::string out;
    for (int c; (c = std::fgetc(capture)) != EOF;) out += static_cast<char>(c);
    std::fclose(capture);
    return out;
}

TEST(PrintJsonLineTest, OneCompactLineInInsertionOrder) {
    Json value = Json::object();
    value["z"] = 1;
    value["a"] = {{"k", "v w"}};
    std::string out = captured_stdout([&] { EXPECT_TRUE(print_json_line(value).ok()); });
    // Compact output with no spaces, keys in insertion order rather than sorted, and one line feed
    // at the end.
    EXPECT_EQ(out, "{\"z\":1,\"a\":{\"k\":\"v w\"}}\n");
}

TEST(PrintJsonLineTest, InvalidUtf8IsInvalidJson) {
    std::string out = captured_stdout([&] {
        auto result = print_json_line(Json("bad \xFF"));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(error_code(result.error()), "invalid_json");
    });
    // Encoding fails before anything is written, so nothing reaches the output.
    EXPECT_EQ(out, "");
}

// A line longer than the stream's buffer goes out in one write, whose error is the answer for
// both sizes, not an encoding failure.
TEST(PrintJsonLineTest, WriteErrorIsReturned) {
    for (std::size_t size : {std::size_t{10}, std::size_t{100000}}) {
        std::fflush(stdout);
        int saved = ::dup(STDOUT_FILENO);
        // Every write to /dev/full fails with ENOSPC.
        int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        ::dup2(full, STDOUT_FILENO);
        ::close(full);
        auto result = print_json_line(Json(std::string(size, 'x')));
        // Discards what stdio still buffers for the failed stream so it is not flushed into the
        // restored output, then clears the error flag.
        __fpurge(stdout);
        std::clearerr(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        ASSERT_FALSE(result.ok()) << size;
        EXPECT_EQ(result.error().errno_value(), ENOSPC) << size;
    }
}

}  // namespace
}  // namespace mivak
