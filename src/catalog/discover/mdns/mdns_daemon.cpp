/*
 * Caller-side wrappers around MdnsDaemon. Opening checks the interface before starting anything,
 * and the shutdown and unregister functions turn a reply channel into a result by waiting at most
 * answer_wait for its first item.
 */
#include "catalog/discover/mdns/mdns_daemon.hpp"

#include "catalog/discover/mdns/avahi_engine.hpp"
#include "catalog/discover/mdns/interface_check.hpp"

namespace mivak {

namespace {

constexpr auto answer_wait = std::chrono::seconds(2);

}  // namespace

Result<std::unique_ptr<MdnsDaemon>> open_mdns_daemon(const std::string& interface) {
    MIVAK_TRY_STATUS(check_mdns_interface(interface));
    return start_mdns_daemon(interface);
}

Status shutdown_mdns_daemon(MdnsDaemon& daemon) {
    auto answer = daemon.shutdown();
    if (!answer) return CodedError::code("catalog_mdns_shutdown_unconfirmed");
    // No reply and a false reply both count as unconfirmed. Only a true reply marks the daemon, so
    // its destructor does not ask again.
    std::optional<bool> down = (*answer)->next_until(std::chrono::steady_clock::now() + answer_wait);
    if (!down || !*down) return CodedError::code("catalog_mdns_shutdown_unconfirmed");
    daemon.confirm_shutdown();
    return {};
}

Result<MdnsUnregisterStatus> unregister_and_confirm(MdnsChannel<MdnsUnregisterStatus>& answer) {
    std::optional<MdnsUnregisterStatus> status = answer.next_until(std::chrono::steady_clock::now() + answer_wait);
    if (!status) return CodedError::code("catalog_mdns_unregister_unconfirmed");
    return *status;
}

bool mdns_error_event_seen(MdnsChannel<MdnsDaemonEvent>& events) {
    while (std::optional<MdnsDaemonEvent> event = events.try_next())
        if (event->kind == MdnsDaemonEvent::Kind::Error) return true;
    return false;
}

std::chrono::steady_clock::time_point deadline_after_seconds(std::uint64_t n) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point now = Clock::now();
    auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    // room is the whole seconds left before the clock's maximum. When n reaches it, max is
    // returned, so now + n never overflows; n = 2^64 - 1 gives max.
    if (room <= 0 || n >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
    return now + std::chrono::seconds(n);
}

}  // namespace mivak
