// Helpers for tests that run real child processes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "os/linux/group/process_stat.hpp"
#include "os/unix/proc_fields.hpp"

namespace mivak::test {

// Reads one line (without its newline) from a blocking pipe, waiting at most 5 seconds.
inline std::string read_line(int fd) {
    std::string line;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < limit) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) != 1 || c == '\n') return line;
        line += c;
    }
    return line;
}

// Running: present in /proc and not a zombie (an orphan may never be reaped in a container).
inline bool process_running(pid_t pid) {
    auto stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// Waits up to `limit` for `condition`; true when it held.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Kills a process left behind by a test that expected it to survive.
inline void kill_leftover(pid_t pid) {
    if (pid > 0) ::kill(pid, SIGKILL);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace mivak::test
