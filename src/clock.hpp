// The wall clock for mailbox times and monotonic sleeps for waits.
#pragma once

#include <chrono>

namespace mivak {

// Seconds since the Unix epoch with the sub-second part; 0.0 for a clock before the epoch.
double now_seconds();

// Sleeps for the whole duration on the monotonic clock; a signal does not cut it short.
void sleep_monotonic(std::chrono::nanoseconds duration);

}  // namespace mivak
