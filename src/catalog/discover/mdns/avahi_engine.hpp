// The daemon behind MdnsDaemon: avahi-core's server on a poll thread of its own, limited to one
// interface, that publishes nothing until a service is registered.
#pragma once

#include <memory>
#include <string>

#include "catalog/discover/mdns/mdns_daemon.hpp"

namespace mivak {

// Starts the daemon on the named interface (already checked); "catalog_mdns_unavailable" when
// the library cannot be loaded or the server or its thread cannot start.
Result<std::unique_ptr<MdnsDaemon>> start_mdns_daemon(const std::string& interface);

}  // namespace mivak
