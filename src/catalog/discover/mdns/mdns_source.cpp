/*
 * Runs one mDNS browse for the service type on an interface, gathering events into an instance
 * table until the window ends, then shuts the daemon down and evaluates the table with the
 * directory fetch. LanSource and BluetoothSource both go through mdns_snapshot; the Bluetooth one
 * first reads the interface's PAN binding, which is passed to every fetch.
 */
#include "catalog/discover/mdns/mdns_source.hpp"

#include <algorithm>
#include <chrono>

#include "catalog/directory_fetch.hpp"
#include "catalog/discover/mdns/mdns_daemon.hpp"
#include "catalog/discover/mdns/mdns_evaluation.hpp"
#include "catalog/stop_flags.hpp"

namespace mivak {
namespace {

using Clock = std::chrono::steady_clock;

// The longest wait for one browse event, so that a stop is noticed within about this long.
constexpr std::chrono::milliseconds browse_poll_step{100};

CodedError mdns_unavailable_error() { return CodedError::code("catalog_mdns_unavailable"); }

// Collects resolved and removed instances until the deadline or a stop; false when the daemon
// closed the browse channel.
bool browse_until(MdnsChannel<MdnsBrowseEvent>& browse, Clock::time_point deadline, MdnsInstanceTable& table) {
    for (;;) {
        // Checked before the deadline, so a closed channel is reported as a failure even when the
        // window has already ended.
        if (browse.finished()) return false;
        const Clock::time_point now = Clock::now();
        if (now >= deadline || stop_requested()) return true;
        // Waits at most 100 ms or until the deadline, whichever is sooner; with 30 ms left it
        // waits 30 ms.
        std::optional<MdnsBrowseEvent> event = browse.next_until(std::min(deadline, now + browse_poll_step));
        if (!event) continue;
        if (event->kind == MdnsBrowseEvent::Kind::Resolved)
            table.resolved(std::move(event->service));
        else if (event->kind == MdnsBrowseEvent::Kind::Removed)
            table.removed(event->service.full_name);
        else if (event->kind == MdnsBrowseEvent::Kind::Dropped)
            table.dropped();
    }
}

}  // namespace

Result<DiscoverySnapshot> mdns_snapshot(const std::string& interface, std::uint64_t seconds, const std::string& via,
                                        std::vector<TrustedDevice> trusted, std::optional<PanBinding> pan_binding) {
    MIVAK_TRY(std::unique_ptr<MdnsDaemon> daemon, open_mdns_daemon(interface));
    auto events = daemon->subscribe();
    if (!events) return mdns_unavailable_error();
    auto browse = daemon->browse(mivak_service_type);
    if (!browse) return mdns_unavailable_error();

    MdnsInstanceTable table;
    bool mdns_failed = !browse_until(**browse, deadline_after_seconds(seconds), table);
    // Error events are consulted only when the browse itself ended normally.
    if (!mdns_failed && mdns_error_event_seen(**events)) mdns_failed = true;
    (void)daemon->stop_browse(mivak_service_type);
    MIVAK_TRY_STATUS(shutdown_mdns_daemon(*daemon));
    // A stop takes precedence over a browse failure, and both are decided only after the daemon is
    // shut down.
    if (stop_requested()) return CodedError::interrupted();
    if (mdns_failed) return mdns_unavailable_error();

    // The fetch budget is computed only now, after browsing, so the browse window does not eat
    // into it.
    MdnsEvaluation evaluation{interface, via, std::move(trusted), std::move(pan_binding), budget_deadline(),
                              fetch_within_budget};
    return evaluate_mdns_instances(table, evaluation);
}

Result<DiscoverySnapshot> LanSource::discover(std::vector<TrustedDevice> trusted) {
    return mdns_snapshot(interface_, seconds_, "lan", std::move(trusted), std::nullopt);
}

Result<DiscoverySnapshot> BluetoothSource::discover(std::vector<TrustedDevice> trusted) {
    // A missing or ambiguous PAN binding fails the discovery before any daemon is opened.
    MIVAK_TRY(PanBinding binding, read_pan_binding(interface_));
    return mdns_snapshot(interface_, seconds_, "bluetooth", std::move(trusted), std::move(binding));
}

}  // namespace mivak
