// The NetworkManager facts of the Bluetooth PAN connection that owns an interface, read with
// the fixed `nmcli` command lines.
#pragma once

#include <string>

#include "error.hpp"

namespace mivak {

struct PanBinding {
    std::string connection_uuid;  // canonical
    std::string bdaddr;           // as nmcli printed it
    std::string bluetooth_type;   // "nap" or "panu"

    // The three texts equal byte for byte.
    bool operator==(const PanBinding&) const = default;
};

// The one active, activated Bluetooth PAN connection whose interface is `interface`, asked of
// /usr/bin/nmcli within 5 seconds; "catalog_pan_unavailable" when there is not exactly one.
Result<PanBinding> read_pan_binding(const std::string& interface);

}  // namespace mivak
