// The start time and process group of a process, read from its /proc stat line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "error.hpp"

namespace mivak {

struct ProcessStat {
    std::uint64_t start_time = 0;  // field 22: clock ticks after boot
    std::int32_t process_group = 0;  // field 5
};

// Parses a stat line; the command name ends at the last ")". Failures are Io errors with a message.
Result<ProcessStat> parse_process_stat(std::string_view contents);

// Reads and parses /proc/PID/stat; a read failure is returned unchanged (ENOENT once reaped).
Result<ProcessStat> read_process_stat(std::int32_t pid);

}  // namespace mivak
