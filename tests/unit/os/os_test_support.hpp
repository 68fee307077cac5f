// Helpers for tests that run real child processes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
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

// The state letter of a /proc stat file, or 0 when it cannot be read.
inline char state_in(const std::string& stat_path) {
    auto stat = read_whole_file(stat_path);
    if (!stat) return 0;
    auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() ? (*stat)[close + 2] : 0;
}

// Running: present in /proc and not a zombie (an orphan may never be reaped in a container).
inline bool process_running(pid_t pid) {
    char state = state_in("/proc/" + std::to_string(pid) + "/stat");
    return state != 0 && state != 'Z';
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

// Whether thread `tid` of this process is asleep in an interruptible wait (state S), as a thread
// blocked in poll, a sleep or a lock is; a running, runnable or disk-bound thread is not.
inline bool thread_asleep(pid_t tid) { return state_in("/proc/self/task/" + std::to_string(tid) + "/stat") == 'S'; }

// Runs `action` on a thread of its own once the thread that made this object is asleep in the
// kernel: for an event that must come while a call waits, never before the wait began. Make it
// right before the call; the destructor joins.
class OnceWaiting {
public:
    explicit OnceWaiting(std::function<void()> action)
        : thread_([waiter = ::gettid(), action = std::move(action)] {
              eventually([waiter] { return thread_asleep(waiter); }, std::chrono::seconds(10));
              action();
          }) {}
    OnceWaiting(const OnceWaiting&) = delete;
    OnceWaiting& operator=(const OnceWaiting&) = delete;
    ~OnceWaiting() { thread_.join(); }

private:
    std::thread thread_;
};

// Kills a process left behind by a test that expected it to survive.
inline void kill_leftover(pid_t pid) {
    if (pid > 0) ::kill(pid, SIGKILL);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace mivak::test
