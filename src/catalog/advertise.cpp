#include "catalog/advertise.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "catalog/catalog_file.hpp"
#include "catalog/directory.hpp"
#include "catalog/discover/mdns/mdns_daemon.hpp"
#include "catalog/stop_flags.hpp"
#include "json_output.hpp"

namespace mivak {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto announcement_wait = std::chrono::seconds(5);
constexpr auto poll_interval = std::chrono::milliseconds(100);

MdnsServiceDescription advertised_service(const Catalog& catalog) {
    MdnsServiceDescription service;
    service.instance_name = "mivak-" + catalog.device_id;
    service.host_name = "mivak-" + catalog.device_id + ".local.";
    service.port = catalog.ssh_port;
    service.txt = {{"v", "1"}, {"device", catalog.device_id}};
    return service;
}

// Waits at most 5 seconds for the daemon to announce `full_name`; false on an error event, at
// the deadline or when a stop is requested.
bool announcement_confirmed(MdnsChannel<MdnsDaemonEvent>& events, const std::string& full_name) {
    const Clock::time_point deadline = Clock::now() + announcement_wait;
    while (Clock::now() < deadline && !stop_requested()) {
        std::optional<MdnsDaemonEvent> event = events.next_until(Clock::now() + poll_interval);
        if (!event) {
            // A closed stream answers at once; keep the loop's pace.
            if (events.finished()) std::this_thread::sleep_for(poll_interval);
            continue;
        }
        if (event->kind == MdnsDaemonEvent::Kind::Announced && event->full_name == full_name) return true;
        if (event->kind == MdnsDaemonEvent::Kind::Error) return false;
    }
    return false;
}

Status print_advertising_line(const Catalog& catalog, const std::string& interface) {
    Json line = Json::object();
    line["state"] = "advertising";
    line["device_id"] = catalog.device_id;
    line["interface"] = interface;
    return print_json_line(line);
}

// Keeps the announcement until a stop, the end of `seconds` (0: no end) or an error event of
// the daemon, which is the result.
Status advertise_until_end(MdnsChannel<MdnsDaemonEvent>& events, std::uint64_t seconds) {
    std::optional<Clock::time_point> end;
    if (seconds != 0) end = deadline_after_seconds(seconds);
    while (!stop_requested()) {
        if (end && Clock::now() >= *end) break;
        if (mdns_error_event_seen(events)) return CodedError::code("catalog_mdns_unavailable");
        std::this_thread::sleep_for(poll_interval);
    }
    return {};
}

// Only a confirmed removal counts: a refusal, no answer and "not found" alike are unconfirmed.
Status unregister_service(MdnsDaemon& daemon, const std::string& full_name) {
    auto answer = daemon.unregister(full_name);
    if (!answer) return CodedError::code("catalog_mdns_unregister_unconfirmed");
    MIVAK_TRY(MdnsUnregisterStatus status, unregister_and_confirm(**answer));
    if (status != MdnsUnregisterStatus::Removed) return CodedError::code("catalog_mdns_unregister_unconfirmed");
    return {};
}

}  // namespace

Status advertise(const cli::Advertise& arguments) {
    MIVAK_TRY(Catalog catalog, load_catalog(arguments.config));
    MIVAK_TRY_STATUS(load_profile_peers(catalog));
    MIVAK_TRY(std::unique_ptr<MdnsDaemon> daemon, open_mdns_daemon(arguments.interface));
    auto events = daemon->subscribe();
    if (!events) return CodedError::code("catalog_mdns_unavailable");
    MdnsServiceDescription service = advertised_service(catalog);
    const std::string full_name = service.instance_name + "." + std::string(mivak_service_type);
    MIVAK_TRY_STATUS(daemon->register_service(service));

    if (!announcement_confirmed(**events, full_name)) {
        MIVAK_TRY_STATUS(shutdown_mdns_daemon(*daemon));
        if (stop_requested()) return CodedError::interrupted();
        return CodedError::code("catalog_mdns_announcement_unconfirmed");
    }
    // A failed write leaves the announcement to the daemon's drop, which stops it unregistered.
    MIVAK_TRY_STATUS(print_advertising_line(catalog, arguments.interface));

    Status advertised = advertise_until_end(**events, arguments.seconds);
    Status withdrawn = unregister_service(*daemon, full_name);
    Status stopped = shutdown_mdns_daemon(*daemon);
    if (!advertised) return advertised;
    if (!withdrawn) return withdrawn;
    return stopped;
}

}  // namespace mivak
