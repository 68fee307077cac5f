#include "catalog/directory_fetch.hpp"

namespace mivak {

// Placeholder until the real implementation lands.
Result<Directory> fetch_directory(const DeviceRoute&, std::chrono::nanoseconds) { return CodedError::code("not_available_in_this_build"); }
Result<FetchedDirectory> fetch_within_budget(std::chrono::steady_clock::time_point, const TrustedDevice&,
                                             const std::string&, const std::optional<PanBinding>&, Ipv4Address) {
    return CodedError::code("not_available_in_this_build");
}

}  // namespace mivak
