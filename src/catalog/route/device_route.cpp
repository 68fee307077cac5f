#include "catalog/route/device_route.hpp"

namespace mivak {

// Placeholder until the real implementation lands.
std::string ipv4_text(Ipv4Address) { return {}; }
std::vector<std::string> DeviceRoute::command(std::string_view remote_command) const {
    return route_ssh_command(*this, remote_command);
}
Status DeviceRoute::recheck() const { return recheck_route(*this); }
std::vector<std::string> route_ssh_command(const DeviceRoute&, std::string_view) { return {}; }
Status recheck_route(const DeviceRoute&) { return CodedError::code("not_available_in_this_build"); }
std::string quote_proxy_command_word(std::string_view) { return {}; }

}  // namespace mivak
