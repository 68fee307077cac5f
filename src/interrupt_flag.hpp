// The process-wide flag that SIGINT sets while a mailbox command runs.
#pragma once

#include <atomic>

namespace mivak {

// The shared flag; false until the mailbox branch's SIGINT handler sets it, never cleared.
std::atomic<bool>& interrupt_flag();

// True once SIGINT has been received on the mailbox branch.
inline bool interrupted_now() { return interrupt_flag().load(); }

}  // namespace mivak
