#include "catalog/discover/mdns/mdns_daemon.hpp"

namespace mivak {

// Placeholder until the real implementation lands.
class MdnsDaemon::Engine {};
MdnsDaemon::MdnsDaemon(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
MdnsDaemon::~MdnsDaemon() = default;
Result<std::shared_ptr<MdnsChannel<MdnsDaemonEvent>>> MdnsDaemon::subscribe() { return CodedError::code("not_available_in_this_build"); }
Status MdnsDaemon::register_service(const MdnsServiceDescription&) { return CodedError::code("not_available_in_this_build"); }
Result<std::shared_ptr<MdnsChannel<MdnsUnregisterStatus>>> MdnsDaemon::unregister(const std::string&) { return CodedError::code("not_available_in_this_build"); }
Result<std::shared_ptr<MdnsChannel<MdnsBrowseEvent>>> MdnsDaemon::browse(std::string_view) { return CodedError::code("not_available_in_this_build"); }
Status MdnsDaemon::stop_browse(std::string_view) { return CodedError::code("not_available_in_this_build"); }
Result<std::shared_ptr<MdnsChannel<bool>>> MdnsDaemon::shutdown() { return CodedError::code("not_available_in_this_build"); }
Result<std::unique_ptr<MdnsDaemon>> open_mdns_daemon(const std::string&) { return CodedError::code("not_available_in_this_build"); }
Status shutdown_mdns_daemon(MdnsDaemon&) { return CodedError::code("not_available_in_this_build"); }
Result<MdnsUnregisterStatus> unregister_and_confirm(MdnsChannel<MdnsUnregisterStatus>&) { return CodedError::code("not_available_in_this_build"); }
bool mdns_error_event_seen(MdnsChannel<MdnsDaemonEvent>&) { return false; }
std::chrono::steady_clock::time_point deadline_after_seconds(std::uint64_t) { return {}; }

}  // namespace mivak
