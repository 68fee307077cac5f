/*
 * Takes an exclusive flock on a directory derived from the database path, waiting at most 5
 * seconds without leaving the caller stuck in a blocking call. A detached thread blocks in flock
 * and passes the locked descriptor through a shared one-slot channel. The caller meanwhile waits
 * in 25 ms slices so that it notices an interrupt. If the caller has given up, the thread closes
 * the descriptor itself, releasing the lock. At most one lock thread runs per process; an acquire
 * while one runs returns no lock instead of starting another.
 */
#include "write_turn/turn_lock.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "interrupt_flag.hpp"
#include "paths.hpp"

namespace mivak {

namespace {

// A 128 KiB stack for a thread whose work is one flock call.
constexpr size_t kLockThreadStack = 131072;
constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kLockWaitSlice = std::chrono::milliseconds(25);

// True while a lock thread of this process exists; at most one is started.
std::atomic<bool> turn_waiter_active{false};

// A channel with one slot that carries the lock thread's outcome: a locked
// descriptor, or nothing when no lock was obtained.
struct LockChannel {
    std::mutex mutex;
    std::condition_variable changed;
    // Filled by the thread only while the receiver still waits; emptied by the receiver when it
    // leaves.
    std::optional<UniqueFd> slot;
    // Each side sets its flag under the mutex, so the other side can tell whether anyone will
    // still read or write the slot.
    bool sender_gone = false;
    bool receiver_gone = false;
};

struct LockThreadState {
    UniqueFd directory;
    // Shared, because whichever side finishes last must still find the channel alive.
    std::shared_ptr<LockChannel> channel;
};

void hold_writer_lock_thread(UniqueFd directory, const std::shared_ptr<LockChannel>& channel) {
    int rc;
    do {
        // A signal can interrupt flock with EINTR, so the call is retried.
        rc = flock(directory.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    {
        std::lock_guard lock(channel->mutex);
        // Without a lock nothing is put in the slot: the receiver sees the sender gone.
        if (rc == 0 && !channel->receiver_gone) channel->slot.emplace(std::move(directory));
        channel->sender_gone = true;
    }
    channel->changed.notify_all();
    // A descriptor nobody received is closed here, which releases the lock.
    directory.reset();
    // The flag is cleared only after any unreceived descriptor is closed, so a new acquire cannot
    // start while this thread still holds the lock.
    turn_waiter_active.store(false, std::memory_order_release);
}

void* lock_thread_main(void* raw) {
    // Takes over the state that start_lock_thread released and frees it when the thread ends.
    std::unique_ptr<LockThreadState> state(static_cast<LockThreadState*>(raw));
    hold_writer_lock_thread(std::move(state->directory), state->channel);
    return nullptr;
}

bool start_lock_thread(std::unique_ptr<LockThreadState>& state) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool started = pthread_attr_setstacksize(&attr, kLockThreadStack) == 0 &&
                   pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
    pthread_t thread;
    if (started) started = pthread_create(&thread, &attr, lock_thread_main, state.get()) == 0;
    pthread_attr_destroy(&attr);
    // On failure the caller's unique_ptr keeps the state, whose descriptor is closed when it is
    // freed.
    if (started) state.release();
    return started;
}

Result<std::optional<UniqueFd>> receive_lock(LockChannel& channel) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    std::unique_lock lock(channel.mutex);
    std::optional<UniqueFd> received;
    std::optional<CodedError> failure;
    while (true) {
        if (interrupted_now()) {
            failure = CodedError::interrupted();
            break;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kLockWaitSlice);
        // The predicate returns early on a notification; the slice bounds how long an interrupt
        // goes unnoticed.
        channel.changed.wait_for(lock, slice, [&] { return channel.slot.has_value() || channel.sender_gone; });
        if (channel.slot) {
            received = std::move(*channel.slot);
            break;
        }
        if (channel.sender_gone) break;
    }
    // A descriptor put in the slot before the receiver first took the mutex, and then left there
    // because an interrupt was seen, is closed by this reset, releasing the lock.
    channel.receiver_gone = true;
    channel.slot.reset();
    // An interrupt is an error; a timeout or a failed flock gives an empty optional.
    if (failure) return std::move(*failure);
    return received;
}

}  // namespace

// The path is resolved before the suffix is added.
std::string turn_directory(const std::string& db_path) { return resolve_path(db_path).native() + "-mivak-turn"; }

Result<std::optional<UniqueFd>> acquire_turn_lock(const std::string& db_path) {
    bool expected = false;
    // A second caller, or any call while an earlier lock thread is still running, gets no lock at
    // once.
    if (!turn_waiter_active.compare_exchange_strong(expected, true)) return std::optional<UniqueFd>();

    std::string directory = turn_directory(db_path);
    // An existing directory is used as is; every early return below clears the flag itself, since
    // no thread will.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        turn_waiter_active.store(false, std::memory_order_release);
        return std::optional<UniqueFd>();
    }
    // O_NOFOLLOW refuses a final symlink, so the lock is never taken on a directory reached
    // through one.
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        turn_waiter_active.store(false, std::memory_order_release);
        return std::optional<UniqueFd>();
    }

    auto channel = std::make_shared<LockChannel>();
    auto state = std::make_unique<LockThreadState>(LockThreadState{std::move(fd), channel});
    if (!start_lock_thread(state)) {
        turn_waiter_active.store(false, std::memory_order_release);
        return std::optional<UniqueFd>();
    }
    return receive_lock(*channel);
}

}  // namespace mivak
