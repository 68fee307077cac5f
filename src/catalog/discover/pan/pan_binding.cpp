#include "catalog/discover/pan/pan_binding.hpp"

namespace mivak {

// Placeholder until the real implementation lands.
Result<PanBinding> read_pan_binding(const std::string&) { return CodedError::code("not_available_in_this_build"); }

}  // namespace mivak
