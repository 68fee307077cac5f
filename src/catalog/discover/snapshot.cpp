#include "catalog/discover/snapshot.hpp"

namespace mivak {

// Placeholder until the real implementation lands.
const std::string_view lan_scope_text;
const std::string_view tailscale_scope_text;
const std::string_view ssh_scope_text;
void SnapshotBuilder::add_reachable(const TrustedDevice&, Directory, std::shared_ptr<const DeviceRoute>) {}
void SnapshotBuilder::add_unavailable(const std::string&, const CodedError&) {}
void SnapshotBuilder::add_not_checked(const std::string&) {}
DiscoverySnapshot SnapshotBuilder::finish(Json, std::string_view) && { return {}; }
bool any_directory_unavailable(const Json&) { return false; }
std::chrono::steady_clock::time_point budget_deadline(std::chrono::nanoseconds) { return {}; }
std::chrono::nanoseconds fetch_time_left(std::chrono::steady_clock::time_point) { return {}; }

}  // namespace mivak
