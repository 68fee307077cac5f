/*
 * Takes the process group and start time out of a /proc/PID/stat line. It splits the text after
 * the command name on whitespace and picks fixed positions. Together, the two values let callers
 * tell whether a pid still names the same process, since a reused pid gets a different start time.
 */
#include "os/linux/group/process_stat.hpp"

#include <string>
#include <variant>

#include "os/unix/proc_fields.hpp"
#include "text.hpp"

namespace mivak {

namespace {

// Splitting starts after the ')', so piece 0 is field 3 (state): field 5 is index 2, and field 22
// is index 19.
constexpr size_t kGroupPiece = 2;       // field 5, counted after the command name
constexpr size_t kStartTimePiece = 19;  // field 22

template <typename Int>
Result<Int> stat_field(std::string_view piece, const char* name) {
    if (!is_valid_utf8(piece))
        return CodedError::io_message(std::string("Invalid process stat ") + name + ": invalid utf-8 sequence");
    auto parsed = parse_decimal<Int>(piece);
    if (auto* reason = std::get_if<std::string>(&parsed))
        return CodedError::io_message(std::string("Invalid process stat ") + name + ": " + *reason);
    return std::get<Int>(parsed);
}

}  // namespace

Result<ProcessStat> parse_process_stat(std::string_view contents) {
    // The command name may itself hold ')' or spaces, so only the last ')' reliably ends it.
    size_t close = contents.rfind(')');
    if (close == std::string_view::npos) return CodedError::io_message("Invalid process stat");
    auto pieces = split_ascii_whitespace(contents.substr(close + 1));
    if (pieces.size() <= kGroupPiece) return CodedError::io_message("Incomplete process stat pgrp");
    MIVAK_TRY(std::int32_t group, stat_field<std::int32_t>(pieces[kGroupPiece], "pgrp"));
    // A line with 3 to 19 pieces has a group but no start time and is rejected as a whole.
    if (pieces.size() <= kStartTimePiece) return CodedError::io_message("Incomplete process stat starttime");
    MIVAK_TRY(std::uint64_t start_time, stat_field<std::uint64_t>(pieces[kStartTimePiece], "starttime"));
    return ProcessStat{start_time, group};
}

Result<ProcessStat> read_process_stat(std::int32_t pid) {
    MIVAK_TRY(std::string contents, read_generated_file("/proc/" + std::to_string(pid) + "/stat"));
    return parse_process_stat(contents);
}

}  // namespace mivak
