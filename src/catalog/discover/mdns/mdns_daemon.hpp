// An mDNS responder and browser embedded in this process, limited to one network interface.
// It runs on a thread of its own; this side talks to it through requests and reads its
// answers and events from channels. Nothing of the library shows outside this header's
// implementation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"

namespace mivak {

inline constexpr std::string_view mivak_service_type = "_mivak._tcp.local.";

// A queue the daemon thread fills and one reader drains. Once closed, the items already in it
// can still be taken.
template <typename T>
class MdnsChannel {
public:
    void push(T item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }
    // The next item, waiting until `deadline`; nothing on time-out or when closed and empty.
    std::optional<T> next_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; });
        return take(lock);
    }
    std::optional<T> try_next() {
        std::unique_lock lock(mutex_);
        return take(lock);
    }
    // Closed, and nothing is left in it.
    bool finished() const {
        std::lock_guard lock(mutex_);
        return closed_ && items_.empty();
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

// What a publishing device announces.
struct MdnsServiceDescription {
    std::string instance_name;  // "mivak-" + device_id
    std::string host_name;      // "mivak-" + device_id + ".local."
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;  // in wire order
};

struct MdnsDaemonEvent {
    // Announced: the registered service was probed for and announced on the interface, which
    // needs an IPv4 address for that.
    enum class Kind { Announced, Error, Other };
    Kind kind = Kind::Other;
    std::string full_name;  // of the announced service
};

struct MdnsAddress {
    std::optional<std::uint32_t> ipv4;  // host byte order; nothing for an IPv6 address
    std::string interface;              // the local interface it was received on
};

struct MdnsTxtEntry {
    std::string key;
    std::optional<std::string> value;  // nothing for a key without "="
};

struct MdnsResolvedService {
    std::string full_name;  // "INSTANCE._mivak._tcp.local."
    std::uint16_t port = 0;
    std::vector<MdnsTxtEntry> txt;
    std::vector<MdnsAddress> addresses;  // every address record of the target host
};

struct MdnsBrowseEvent {
    // Dropped: the daemon follows a bounded number of instances and let a new one go, so the
    // browse is incomplete (sent once per browse, with no service).
    enum class Kind { Resolved, Removed, Dropped, Other };
    Kind kind = Kind::Other;
    MdnsResolvedService service;  // only the full name for Removed
};

enum class MdnsUnregisterStatus { Removed, NotFound };

class MdnsDaemon {
public:
    class Engine;
    explicit MdnsDaemon(std::unique_ptr<Engine> engine);
    MdnsDaemon(const MdnsDaemon&) = delete;
    MdnsDaemon& operator=(const MdnsDaemon&) = delete;
    // Unless a shutdown was confirmed: asks for one and waits at most 2 seconds, ignoring
    // the outcome.
    ~MdnsDaemon();

    // Each request fails at once when the daemon refuses it.
    Result<std::shared_ptr<MdnsChannel<MdnsDaemonEvent>>> subscribe();
    // "catalog_invalid_advertisement" for a description the library refuses, else
    // "catalog_mdns_unavailable".
    Status register_service(const MdnsServiceDescription& service);
    Result<std::shared_ptr<MdnsChannel<MdnsUnregisterStatus>>> unregister(const std::string& full_name);
    Result<std::shared_ptr<MdnsChannel<MdnsBrowseEvent>>> browse(std::string_view service_type);
    Status stop_browse(std::string_view service_type);
    // The answer is true once the daemon has shut down (its goodbyes sent).
    Result<std::shared_ptr<MdnsChannel<bool>>> shutdown();

    void confirm_shutdown() { shutdown_confirmed_ = true; }

private:
    std::unique_ptr<Engine> engine_;
    bool shutdown_confirmed_ = false;
};

// Checks the interface name and its flags (UP and MULTICAST) and starts the daemon on UDP port
// 5353 limited to that interface: "catalog_interface_not_found",
// "catalog_interface_unavailable", an operating-system error for unreadable flags, or
// "catalog_mdns_unavailable".
Result<std::unique_ptr<MdnsDaemon>> open_mdns_daemon(const std::string& interface);

// Asks for a shutdown and waits at most 2 seconds for it: "catalog_mdns_shutdown_unconfirmed".
Status shutdown_mdns_daemon(MdnsDaemon& daemon);

// The answer to an unregister request within 2 seconds: "catalog_mdns_unregister_unconfirmed".
Result<MdnsUnregisterStatus> unregister_and_confirm(MdnsChannel<MdnsUnregisterStatus>& answer);

// Drains pending events without waiting; true at the first error event (those behind it stay).
bool mdns_error_event_seen(MdnsChannel<MdnsDaemonEvent>& events);

// The monotonic instant n seconds from now, saturating instead of overflowing.
std::chrono::steady_clock::time_point deadline_after_seconds(std::uint64_t n);

}  // namespace mivak
