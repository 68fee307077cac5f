// read_pan_binding with the NetworkManager client at a path of the caller's choice, so that a
// stand-in can answer it.
#pragma once

#include <string>

#include "catalog/discover/pan/pan_binding.hpp"

namespace mivak {

Result<PanBinding> read_pan_binding_with(const std::string& nmcli, const std::string& interface);

}  // namespace mivak
