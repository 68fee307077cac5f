// Reading a process's command name, parent, start time and executable name from a /proc tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mivak {

struct ProcessInfo {
    std::string comm;            // between the first "(" and the last ")" of the stat line
    std::int64_t parent_pid = 0;  // field 4
    std::string start_time;      // field 22 (clock ticks after boot), as written
};

// `proc_root` is the root of the process file system: "/proc", or a test's copy of its layout.
// Any failure gives nothing.
std::optional<ProcessInfo> read_process_info(const std::string& proc_root, std::int64_t pid);

// The file name (after the last "/") of the target of PROC_ROOT/PID/exe, as the system writes it
// (a deleted executable keeps its " (deleted)" marker); nothing when the link cannot be read.
std::optional<std::string> process_exe_name(const std::string& proc_root, std::int64_t pid);

}  // namespace mivak
