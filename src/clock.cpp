/*
 * Reads the real-time clock as fractional seconds, and sleeps until an absolute deadline on the
 * monotonic clock.
 */
#include "clock.hpp"

#include <time.h>

#include <cerrno>

namespace mivak {

double now_seconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec < 0) return 0.0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void sleep_monotonic(std::chrono::nanoseconds duration) {
    if (duration <= std::chrono::nanoseconds::zero()) return;
    struct timespec deadline {};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The nanosecond part is added into the duration so the carry splits out: 0.9 s plus 0.3 s
    // adds 1 s to tv_sec and leaves 0.2 s.
    auto total = std::chrono::nanoseconds(deadline.tv_nsec) + duration;
    deadline.tv_sec += std::chrono::duration_cast<std::chrono::seconds>(total).count();
    deadline.tv_nsec = (total % std::chrono::seconds(1)).count();
    // Because the deadline is absolute, each EINTR retry resumes without lengthening the total;
    // clock_nanosleep returns the error number instead of setting errno.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace mivak
