/*
 * Checks how CodedError values map to the strings that error_code, display and debug_form produce,
 * and how Result works with the MIVAK_TRY early return. Database errors are classified by their
 * primary result code, and operating system errors by errno with os_error as the fallback.
 */
#include "error.hpp"

#include <cerrno>
#include <gtest/gtest.h>

namespace mivak {
namespace {

TEST(CodedErrorTest, DatabaseCodesFollowThePrimaryResultCode) {
    struct Case { int extended; const char* code; };
    // 779 has low byte 11 (3 × 256 + 11) and 517 has low byte 5 (2 × 256 + 5), so each lands with
    // the same code as its primary value.
    const Case cases[] = {
        {11, "database_corrupt"},   {779, "database_corrupt"},  // SQLITE_CORRUPT_INDEX
        {26, "database_corrupt"},   {5, "database_unavailable"},
        {517, "database_unavailable"}, {8, "database_unavailable"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_code(CodedError::db(c.extended, "x")), c.code) << c.extended;
    // An error raised in the database layer without a result code counts as unavailable.
    EXPECT_EQ(error_code(CodedError::db_layer("no row")), "database_unavailable");
}

TEST(CodedErrorTest, OperatingSystemErrorsMapByErrno) {
    struct Case { int err; const char* code; };
    const Case cases[] = {
        {ENOENT, "file_not_found"}, {EACCES, "permission_denied"}, {EPERM, "permission_denied"},
        {ECONNREFUSED, "connection_refused"}, {EPIPE, "connection_closed"},
        {ECONNRESET, "connection_closed"}, {EAGAIN, "timed_out"}, {ETIMEDOUT, "timed_out"},
        {ENOTDIR, "os_error"}, {EEXIST, "os_error"}, {EINTR, "os_error"},
    };
    // Errnos outside the mapping, such as ENOTDIR, EEXIST and EINTR here, fall back to os_error.
    for (const auto& c : cases) EXPECT_EQ(error_code(CodedError::io(c.err)), c.code) << c.err;
}

TEST(CodedErrorTest, DisplayDebugAndOwnedForms) {
    EXPECT_EQ(display(CodedError::code("unknown_peer")), "unknown_peer");
    EXPECT_EQ(display(CodedError::owned_code(std::string("codex_") + "busy")), "codex_busy");
    EXPECT_EQ(debug_form(CodedError::interrupted()), "Interrupted");
    EXPECT_EQ(debug_form(CodedError::code("unknown_peer")), "Code(\"unknown_peer\")");
    // The pretty debug form puts each field on its own line with a four-space indent and a
    // trailing comma.
    EXPECT_EQ(debug_form(CodedError::system("os_error"), true), "System(\n    \"os_error\",\n)");
    EXPECT_EQ(owned_error_code(CodedError::interrupted()), "interrupted");
    EXPECT_EQ(error_code(CodedError::system("command_failed")), "command_failed");
}

TEST(CodedErrorTest, ResultCarriesValueOrError) {
    auto half = [](int n) -> Result<int> {
        if (n % 2) return CodedError::code("odd");
        return n / 2;
    };
    auto twice_half = [&](int n) -> Result<int> {
        // MIVAK_TRY binds h on success and otherwise returns the error from twice_half at once. So
        // 8 gives 4 and then 8, while 3 passes the odd error through.
        MIVAK_TRY(int h, half(n));
        return h * 2;
    };
    EXPECT_EQ(*twice_half(8), 8);
    EXPECT_EQ(error_code(twice_half(3).error()), "odd");
}

}  // namespace
}  // namespace mivak
