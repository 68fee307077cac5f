#include "catalog/bounded_command.hpp"

namespace mivak {

// Placeholder until the real implementation lands.
Result<std::string> run_bounded_command(const std::vector<std::string>&, std::chrono::nanoseconds) { return CodedError::code("not_available_in_this_build"); }

}  // namespace mivak
